// DeclarationFile: one definition file found in the deployment, and what was read from it.
#ifndef TARN_SRC_DECLARATIONS_DECLARATIONFILE_H_
#define TARN_SRC_DECLARATIONS_DECLARATIONFILE_H_

#include <memory>

#include "Nimbo/JIStream.h"
#include "ZelUnicodeString.h"
#include "declarations/CommandDeclaration.h"
#include "declarations/DeclaredType.h"

namespace Tarn {

class DeclarativeContext;

class DeclarationFile {
public:
    // What the file is read as: a bit set.
    enum Kind {
        kCommand = 1,
        kType = 2,
        kParameterFile = 4,
        kForInBlock = 8,        // with kParameterFile: defaults allowed
        kForAnswersBlock = 16,  // with kParameterFile: defaults refused
    };

    DeclarationFile(DeclarativeContext& owner, const ZelUnicodeString& rootFolder,
                    const ZelUnicodeString& relativePath, int kind)
        : owner_(owner), rootFolder_(rootFolder), relativePath_(relativePath), kind_(kind) {}

    DeclarativeContext& GetOwner() const { return owner_; }
    // E.g. "E:/app/resources/TarnDeployedCommands/".
    const ZelUnicodeString& GetRootFolder() const { return rootFolder_; }
    // E.g. "Main/getTypes_v1.json": the file's identity in its context.
    const ZelUnicodeString& GetRelativePath() const { return relativePath_; }
    ZelUnicodeString GetFullPath() const { return rootFolder_ + relativePath_; }
    int GetKind() const { return kind_; }

    // The parsed document; kept only when the load asked for it.
    JSON::JIStream& GetJson() { return json_; }
    const JSON::JIStream& GetJson() const { return json_; }

    // The command declaration read, while the file still owns it; null once taken.
    CommandDeclaration* GetCommand() const { return command_.get(); }
    void SetCommand(std::unique_ptr<CommandDeclaration> command) { command_ = std::move(command); }
    std::unique_ptr<CommandDeclaration> TakeCommand() { return std::move(command_); }

    // The declared type read: owned by the file until it is handed over to the context's
    // declared types, which keep it as long as the file; null when none was read.
    DeclaredType* GetType() const { return type_; }
    void SetType(std::unique_ptr<DeclaredType> type) {
        ownedType_ = std::move(type);
        type_ = ownedType_.get();
    }
    std::unique_ptr<DeclaredType> HandOverType() { return std::move(ownedType_); }
    void DropType() {
        ownedType_.reset();
        type_ = nullptr;
    }

private:
    DeclarativeContext& owner_;
    ZelUnicodeString rootFolder_;
    ZelUnicodeString relativePath_;
    int kind_;
    JSON::JIStream json_;
    std::unique_ptr<CommandDeclaration> command_;
    std::unique_ptr<DeclaredType> ownedType_;
    DeclaredType* type_ = nullptr;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DECLARATIONFILE_H_
