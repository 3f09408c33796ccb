/*
 * Walks the names of a shared, unchanging directory listing one at a time, and builds each entry's
 * path from the listing's folder and the current name. When the iterator steps past the last name,
 * it drops the listing and resets the index, and that null listing marks the end.
 */
#include "QorSysDirectoryIterator.h"

#include <utility>

#include "QorSysDirectoryListing.h"

QorSysDirectoryIterator::QorSysDirectoryIterator(
    std::shared_ptr<const QorSysDirectoryListing> listing)
    : listing_(std::move(listing)) {
    // An empty listing becomes the end at once, so a loop started from it runs no steps.
    if (listing_ && listing_->Names().empty()) listing_.reset();
}

bool QorSysDirectoryIterator::operator==(const QorSysDirectoryIterator& other) const {
    // The end drops its listing, so two ends compare equal whichever listing they came from.
    return listing_ == other.listing_ && index_ == other.index_;
}

QorSysDirectoryIterator& QorSysDirectoryIterator::operator++() {
    if (AtEnd()) return *this;
    // For example, with three names, index 2 is the last one, and the next step drops the listing
    // instead of pointing at index 3.
    if (++index_ >= listing_->Names().size()) {
        listing_.reset();
        index_ = 0;
    }
    return *this;
}

QorSysPath QorSysDirectoryIterator::GetCurrentPath() const {
    QorSysPath path;
    if (AtEnd()) return path;
    path.Set(listing_->Folder());
    path.Append(ZelUnicodeString(listing_->Names()[index_]));
    return path;
}

bool QorSysDirectoryIterator::AtEnd() const { return listing_ == nullptr; }
