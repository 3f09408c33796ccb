#include "declarations/DeclarativeContext.h"

#include <utility>

#include "Nimbo/JIStream.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclaredType.h"
#include "declarations/Deployment.h"
#include "declarations/PoolCommands.h"
#include "declarations/PropertyDeclarations.h"

namespace Tarn {

namespace {

// How many definition files may be read inside one another (a type naming a type not yet read,
// which names another...): bounds the depth of the readers' recursion.
constexpr std::size_t kMaxNestedReads = 32;

}  // namespace

DeclarativeContext::DeclarativeContext(Types& types) : types_(types), errorLog_(&types) {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        emptyType_ = std::make_unique<DeclaredType>(*this, "empty");
        for (const QorSysPath& folder : DeployedFolders(kDeployedTypesFolder)) {
            for (QorSysDirectoryIterator entry = folder.Begin(), end = folder.End(); entry != end;
                 ++entry) {
                DeclarationFile* file =
                    LoadFileLocked(entry.GetCurrentPath(), DeclarationFile::kType, kRecord);
                if (file != nullptr && file->GetType() != nullptr &&
                    file->GetType()->GetLibrary() != nullptr) {
                    typesToDeclare_.push_back(file->GetType());
                }
            }
        }
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
}

// The members go in reverse order of their declaration: pools, libraries (deleting the live
// instances), declared types, files, the empty type, and last the log, which
// publishes what it still holds.
DeclarativeContext::~DeclarativeContext() = default;

PoolCommands* DeclarativeContext::ScanPool(const ZelUnicodeString& poolName) {
    PoolCommands* result = nullptr;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::unique_ptr<PoolCommands> created;
        PoolCommands* table = nullptr;
        auto found = pools_.find(poolName);
        if (found != pools_.end()) {
            table = found->second.get();
        } else {
            created = std::make_unique<PoolCommands>(*this, poolName);
            table = created.get();
        }
        int count = 0;
        for (const QorSysPath& folder : DeployedFolders(poolName)) {
            for (QorSysDirectoryIterator entry = folder.Begin(), end = folder.End(); entry != end;
                 ++entry) {
                DeclarationFile* file =
                    LoadFileLocked(entry.GetCurrentPath(), DeclarationFile::kCommand, kRecord);
                if (file != nullptr && file->GetCommand() != nullptr) {
                    table->Add(file->TakeCommand());
                    ++count;
                }
            }
        }
        if (!created) {
            result = table;
        } else if (count >= 1) {
            result = table;
            pools_.emplace(poolName, std::move(created));
        }
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
    return result;
}

PoolCommands* DeclarativeContext::FindPool(const ZelUnicodeString& poolName) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = pools_.find(poolName);
    return found != pools_.end() ? found->second.get() : nullptr;
}

const DeclaredType* DeclarativeContext::FindDeclaredType(const ZelUnicodeString& name) {
    const DeclaredType* type = nullptr;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        type = FindDeclaredTypeWhileLoading(name);
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
    return type;
}

CommandLibrary* DeclarativeContext::GetOrCreateLibrary(const ZelUnicodeString& name) {
    std::lock_guard<std::mutex> hold(lock_);
    return GetOrCreateLibraryWhileLoading(name);
}

DeclarationFile* DeclarativeContext::LoadFile(const QorSysPath& path, int kind, int flags) {
    DeclarationFile* file = nullptr;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        file = LoadFileLocked(path, kind, flags);
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
    return file;
}

std::vector<std::unique_ptr<DeclarationFile>> DeclarativeContext::ReadForListing(
    int kind, ZelUnicodeString& errors) {
    std::vector<std::unique_ptr<DeclarationFile>> files;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::set<ZelUnicodeString> seen;
        auto readFolder = [&](const QorSysPath& folder) {
            for (QorSysDirectoryIterator entry = folder.Begin(), end = folder.End(); entry != end;
                 ++entry) {
                std::unique_ptr<DeclarationFile> file(
                    LoadFileLocked(entry.GetCurrentPath(), kind, kReload));
                if (file && seen.insert(file->GetRelativePath()).second) {
                    files.push_back(std::move(file));
                }
            }
        };
        const bool commands = (kind & DeclarationFile::kCommand) != 0;
        for (const QorSysPath& folder :
             DeployedFolders(commands ? kDeployedCommandsFolder : kDeployedTypesFolder)) {
            if (!commands) {
                readFolder(folder);
                continue;
            }
            for (QorSysDirectoryIterator pool = folder.Begin(), end = folder.End(); pool != end;
                 ++pool) {
                if (pool.GetCurrentPath().IsDirectory()) readFolder(pool.GetCurrentPath());
            }
        }
        deferred = TakeDeferred();
    }
    errors = deferred.report;
    RunDeferred(deferred);
    return files;
}

long DeclarativeContext::ReadPropertyList(PropertyDeclarations& declarations,
                                          const JSON::JIStream& json, bool defaultsAllowed,
                                          const ZelUnicodeString& contextName) {
    long result;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        {
            ErrorContextScope scope(errorLog_, contextName);
            result = Tarn::ReadPropertyList(*this, declarations, json, defaultsAllowed);
        }
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
    return result;
}

long DeclarativeContext::CheckConsistency(Parameters& parameters, const ZelUnicodeString& typeName,
                                          const ZelUnicodeString& caller) {
    const DeclaredType* type = FindDeclaredType(typeName);
    if (type == nullptr) {
        types_.GetImpl().PublishError(
            "Cannot check Parameters consistency, no declarative type for type: " + typeName +
            " - " + caller);
        return E_FAIL;
    }
    ZelUnicodeString mismatch;
    if (CheckReceived(type->GetDeclarations(), parameters, mismatch) >= 0) return S_OK;
    DeclarationErrorLog log(&types_);
    log.Push("Parameters consistency check failed with type: " + typeName + " - " + caller);
    return log.Add(mismatch);
}

// --- Inside a load -------------------------------------------------------------------------------

const DeclaredType* DeclarativeContext::FindDeclaredTypeWhileLoading(const ZelUnicodeString& name) {
    auto found = declaredTypes_.find(name);
    if (found != declaredTypes_.end()) return found->second.get();
    return FindTypeFileLocked(name);
}

CommandLibrary* DeclarativeContext::GetOrCreateLibraryWhileLoading(const ZelUnicodeString& name) {
    if (name.IsEmpty()) return nullptr;
    std::unique_ptr<CommandLibrary>& library = libraries_[name];
    if (!library) library = std::make_unique<CommandLibrary>(types_, name);
    return library.get();
}

const DeclaredType* DeclarativeContext::FindParameterFileWhileLoading(
    const ZelUnicodeString& relativePath, bool forAnswers) {
    auto found = declaredTypes_.find(relativePath);
    if (found != declaredTypes_.end()) return found->second.get();
    if (!IsSafeRelativeName(relativePath)) return nullptr;
    const int kind =
        DeclarationFile::kParameterFile |
        (forAnswers ? DeclarationFile::kForAnswersBlock : DeclarationFile::kForInBlock);
    for (const QorSysPath& folder : DeployedFolders(kDeployedCommandsFolder)) {
        QorSysPath path(folder);
        path.Append(relativePath);
        DeclarationFile* file = LoadFileLocked(path, kind, kRecord);
        if (file != nullptr && file->GetType() != nullptr) return file->GetType();
    }
    return nullptr;
}

const DeclaredType* DeclarativeContext::FindTypeFileLocked(const ZelUnicodeString& typeName) {
    // Type names arrive with received parameters: only a plain relative name may reach the disk.
    if (!IsSafeRelativeName(typeName)) return nullptr;
    for (const QorSysPath& folder : DeployedFolders(kDeployedTypesFolder)) {
        QorSysPath path(folder);
        path.Append(typeName + ".json");
        DeclarationFile* file = LoadFileLocked(path, DeclarationFile::kType, kRecord);
        if (file != nullptr && file->GetType() != nullptr) {
            if (file->GetType()->GetLibrary() != nullptr)
                typesToDeclare_.push_back(file->GetType());
            return file->GetType();
        }
    }
    return nullptr;
}

DeclarationFile* DeclarativeContext::LoadFileLocked(const QorSysPath& path, int kind, int flags) {
    if (!path.IsFile()) return nullptr;
    ZelUnicodeString rootFolder;
    ZelUnicodeString relativePath;
    if (!SplitDeploymentPath(path, rootFolder, relativePath)) return nullptr;
    if ((flags & kReload) == 0 && loadedFiles_.count(relativePath) != 0) return nullptr;
    if (reading_.count(relativePath) != 0 || reading_.size() >= kMaxNestedReads) return nullptr;

    auto file = std::make_unique<DeclarationFile>(*this, rootFolder, relativePath, kind);
    reading_.insert(relativePath);
    const bool read = ReadFile(*file, flags);
    reading_.erase(relativePath);
    if (!read) return nullptr;
    if ((flags & kRecord) != 0 && loadedFiles_.count(relativePath) == 0) {
        DeclarationFile* recorded = file.get();
        loadedFiles_.emplace(relativePath, std::move(file));
        return recorded;
    }
    return file.release();
}

bool DeclarativeContext::ReadFile(DeclarationFile& file, int flags) {
    const ZelUnicodeString fullPath = file.GetFullPath();
    ErrorContextScope scope(errorLog_, fullPath);
    JSON::JIStream& json = file.GetJson();
    if (!json.ParseFile(fullPath)) {
        errorLog_.Add("Load file failed (invalid json): " + json.GetParseError());
        return false;
    }
    const int kind = file.GetKind();
    const ZelUnicodeString& relativePath = file.GetRelativePath();
    bool read = false;
    if ((kind & DeclarationFile::kCommand) != 0) {
        ZelUnicodeString name;
        int version = 0;
        if (!ParseCommandFileName(relativePath, name, version)) {
            PublishLater(
                "Command file must be composed with name underscore version.json, invalid name: " +
                fullPath);
        } else {
            auto command = std::make_unique<CommandDeclaration>(*this, name, version);
            if (command->Read(json) >= 0) {
                file.SetCommand(std::move(command));
                read = true;
            }
        }
    } else if ((kind & (DeclarationFile::kType | DeclarationFile::kParameterFile)) != 0) {
        const bool typeFile = (kind & DeclarationFile::kType) != 0;
        if (typeFile ||
            relativePath.SearchSubString("/Parameters/", 0, ZelUnicodeString::kForward) >= 0) {
            const ZelUnicodeString name =
                typeFile ? relativePath.SubString(0, relativePath.GetLengthInByte() - 5)
                         : relativePath;
            auto type = std::make_unique<DeclaredType>(*this, name);
            const long result =
                typeFile ? type->Read(json)
                         : Tarn::ReadPropertyList(*this, type->GetDeclarations(), json,
                                                  (kind & DeclarationFile::kForInBlock) != 0);
            if (result >= 0) {
                file.SetType(std::move(type));
                read = true;
                // A file read again for a listing keeps its type; the first one read stays the
                // declared one.
                if ((flags & kReload) == 0) {
                    if (declaredTypes_.count(name) == 0) {
                        declaredTypes_.emplace(name, file.HandOverType());
                    } else {
                        file.DropType();
                    }
                }
            }
        }
    }
    if ((flags & kReload) == 0) json = JSON::JIStream();
    return read;
}

// --- Deferred work -------------------------------------------------------------------------------

DeclarativeContext::Deferred DeclarativeContext::TakeDeferred() {
    Deferred deferred;
    deferred.typesToDeclare.swap(typesToDeclare_);
    deferred.messages.swap(messagesToPublish_);
    deferred.report = errorLog_.Take();
    return deferred;
}

void DeclarativeContext::RunDeferred(Deferred& deferred) {
    for (const ZelUnicodeString& message : deferred.messages)
        types_.GetImpl().PublishError(message);
    // The modules' results are not needed: a type without its typed object still checks.
    for (const DeclaredType* type : deferred.typesToDeclare) type->DeclareTypes();
    if (!deferred.report.IsEmpty()) types_.GetImpl().PublishError(deferred.report);
}

}  // namespace Tarn
