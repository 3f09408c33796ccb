// QorSysDirectoryIterator: walks the direct entries of one directory, as QorSysPath::Begin listed
// them (ascending byte order of names, listed once when Begin was called).
//
// A default-constructed iterator is the end. Copies share the listing, which lives as long as the
// last iterator over it and never changes: entries created or removed after Begin are not seen, and
// GetCurrentPath may name an entry that no longer exists. Two iterators are equal when both are at
// the end, or when they walk the same listing and stand at the same entry.
//
// Thread safety: an iterator is a value; copies may be used from different threads at once.
#ifndef ZELSYS_QORSYSDIRECTORYITERATOR_H_
#define ZELSYS_QORSYSDIRECTORYITERATOR_H_

#include <cstddef>
#include <memory>

class QorSysPath;
class QorSysDirectoryListing;

class QorSysDirectoryIterator {
public:
    // The end.
    QorSysDirectoryIterator() = default;
    QorSysDirectoryIterator(const QorSysDirectoryIterator&) = default;
    QorSysDirectoryIterator(QorSysDirectoryIterator&&) noexcept = default;
    QorSysDirectoryIterator& operator=(const QorSysDirectoryIterator&) = default;
    QorSysDirectoryIterator& operator=(QorSysDirectoryIterator&&) noexcept = default;
    ~QorSysDirectoryIterator() = default;

    bool operator==(const QorSysDirectoryIterator& other) const;
    bool operator!=(const QorSysDirectoryIterator& other) const { return !(*this == other); }

    // Moves to the next entry; at the end it stays there.
    QorSysDirectoryIterator& operator++();

    // The path of the current entry: the directory's path with the entry's name appended. The
    // empty path at the end.
    QorSysPath GetCurrentPath() const;

private:
    friend class QorSysPath;
    explicit QorSysDirectoryIterator(std::shared_ptr<const QorSysDirectoryListing> listing);

    bool AtEnd() const;

    std::shared_ptr<const QorSysDirectoryListing> listing_;  // null: the end
    std::size_t index_ = 0;
};

// Including either header gives both classes.
#include "QorSysPath.h"

#endif  // ZELSYS_QORSYSDIRECTORYITERATOR_H_
