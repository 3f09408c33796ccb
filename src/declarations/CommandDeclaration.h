// CommandDeclaration: one version of one command, read from its command definition file
// (<root>/resources/TarnDeployedCommands/<pool>/<name>_v<version>.json):
//
//   {"desc": "...",
//    "library": "<module>",                 the module that creates the command's instances
//    "onBeginParameters":   "none" | "noCheck" | {"in": <block>, "answers": <block>},
//    "onCommandParameters": ... ,           the send phase
//    "onEndParameters":     ... }
//
//   <block>: "none" (not declared), "<pool>/Parameters/<file>.json" (a parameter file), the name
//   of a declared object type (any "[]" ignored), or an inline property list.
//
// "none" for a phase declares both blocks as the empty type (nothing may be sent or answered);
// "noCheck", or a phase left out, leaves both undeclared. Name and version come from the file
// name only. Built once while its pool's folder is read; read-only afterwards.
#ifndef TARN_SRC_DECLARATIONS_COMMANDDECLARATION_H_
#define TARN_SRC_DECLARATIONS_COMMANDDECLARATION_H_

#include <memory>
#include <vector>

#include "ZelUnicodeString.h"

namespace JSON {
class JIStream;
}

namespace Tarn {

class CommandLibrary;
class DeclarativeContext;
class DeclaredType;

class CommandDeclaration {
public:
    enum BlockKind { kIn = 0, kAnswers = 1 };
    enum Phase { kBegin = 0, kSend = 1, kEnd = 2 };

    CommandDeclaration(DeclarativeContext& owner, const ZelUnicodeString& name, int version);
    ~CommandDeclaration();
    CommandDeclaration(const CommandDeclaration&) = delete;
    CommandDeclaration& operator=(const CommandDeclaration&) = delete;

    DeclarativeContext& GetOwner() const { return owner_; }
    const ZelUnicodeString& GetName() const { return name_; }
    int GetVersion() const { return version_; }
    const ZelUnicodeString& GetDesc() const { return desc_; }
    CommandLibrary* GetLibrary() const { return library_; }
    // Empty when the file names no library.
    ZelUnicodeString GetLibraryName() const;
    // The declared type of block [kind][phase], or null when that block is not declared.
    const DeclaredType* GetBlock(int kind, int phase) const;

    // Reads the definition file's object; the caller holds the context's load lock. Messages go
    // to the context's error log.
    long Read(const JSON::JIStream& json);

private:
    friend class CommandFileReader;

    DeclarativeContext& owner_;
    ZelUnicodeString name_;
    int version_;
    CommandLibrary* library_ = nullptr;
    const DeclaredType* blocks_[2][3] = {};
    ZelUnicodeString desc_;
    // The inline blocks live as long as the declaration: a file read again for every listing
    // must not leave them behind in the context.
    std::vector<std::unique_ptr<DeclaredType>> inlineBlocks_;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_COMMANDDECLARATION_H_
