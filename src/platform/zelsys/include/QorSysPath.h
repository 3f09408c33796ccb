// QorSysPath: a file-system path held as text, with the few operations the deployment scan needs.
//
// The text is kept as given (UTF-8, "/" or "\\" as separators, both accepted everywhere) and
// GetAsString gives it back unchanged, apart from the separators that Append inserts. Only the
// queries that touch the disk (IsDirectory, IsFile, Begin) interpret it, and they read it the way a
// Windows deployment writes it: "\\" separates like "/", the long-path prefix "//?" is dropped
// ("//?/tmp/a" names "/tmp/a") and "//?/UNC/server/share" names "//server/share". No limit applies
// to the length of a path.
//
// A path is a value: copies are independent. Queries never throw and never change the path; a
// path that cannot be examined (missing, no permission, too long for the system) is neither a
// directory nor a file. Like any value, one path must not be changed from two threads at once.
#ifndef ZELSYS_QORSYSPATH_H_
#define ZELSYS_QORSYSPATH_H_

#include "QorSysDirectoryIterator.h"
#include "ZelUnicodeString.h"

class QorSysPath {
public:
    // The empty path.
    QorSysPath() = default;
    explicit QorSysPath(const ZelUnicodeString& text) : text_(text) {}
    QorSysPath(const QorSysPath&) = default;
    QorSysPath(QorSysPath&&) noexcept = default;
    QorSysPath& operator=(const QorSysPath&) = default;
    QorSysPath& operator=(QorSysPath&&) noexcept = default;

    // Replaces the path by `text`.
    QorSysPath& Set(const ZelUnicodeString& text);

    // Adds `component` as a path component: one "/" is put between the two unless the path is
    // empty, already ends with a separator, or `component` starts with one ("a" + "b" and
    // "a/" + "/b" both give "a/b"; "" + "/b" gives "/b"). An empty component changes nothing. It
    // joins components, it does not extend the last one: to add ".json" to a name, build the text
    // and Set it.
    QorSysPath& Append(const ZelUnicodeString& component);
    QorSysPath& Append(const char* component);

    // True when the path names an existing directory (symbolic links followed).
    bool IsDirectory() const;
    // True when the path names an existing regular file (symbolic links followed).
    bool IsFile() const;

    // The extension of the last component, without its dot: "a/b.json" gives "json", "b.tar.gz"
    // "gz". Empty when the last component has no dot, only a leading one (".json"), ends with one
    // ("b."), or is "." or "..". Text only; the disk is not consulted.
    ZelUnicodeString GetExtension() const;

    // The path as text.
    const ZelUnicodeString& GetAsString() const { return text_; }

    // The direct entries of the directory named by the path (files, folders, anything else; not
    // "." and ".."), in ascending byte order of their names, so that a deployment reads the same on
    // every machine. Begin() lists the directory once, at the call; a path that is not a readable
    // directory lists nothing (Begin() == End()). Each entry's path is this path with the entry's
    // name appended (Append).
    QorSysDirectoryIterator Begin() const;
    QorSysDirectoryIterator End() const;

private:
    ZelUnicodeString text_;
};

#endif  // ZELSYS_QORSYSPATH_H_
