// QorSysDirectoryListing: the entries of one directory as QorSysPath::Begin read them, shared by
// the iterators that walk them and never changed once built.
#ifndef ZELSYS_QORSYSDIRECTORYLISTING_H_
#define ZELSYS_QORSYSDIRECTORYLISTING_H_

#include <string>
#include <utility>
#include <vector>

#include "ZelUnicodeString.h"

class QorSysDirectoryListing {
public:
    QorSysDirectoryListing(ZelUnicodeString folder, std::vector<std::string> names)
        : folder_(std::move(folder)), names_(std::move(names)) {}

    const ZelUnicodeString& Folder() const { return folder_; }
    const std::vector<std::string>& Names() const { return names_; }  // ascending byte order

private:
    ZelUnicodeString folder_;  // as the QorSysPath spelt it
    std::vector<std::string> names_;
};

#endif  // ZELSYS_QORSYSDIRECTORYLISTING_H_
