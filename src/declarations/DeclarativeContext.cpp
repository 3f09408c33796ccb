#include "declarations/DeclarativeContext.h"

#include <algorithm>
#include <utility>

#include "Nimbo/JIStream.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/CommandDeclaration.h"
#include "declarations/CommandLibrary.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclaredType.h"
#include "declarations/Deployment.h"
#include "declarations/EveryNodeCommands.h"
#include "declarations/PoolCommands.h"
#include "declarations/PropertyDeclarations.h"

namespace Tarn {

namespace {

constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// One type name of a resolution: its files, the types they name, and the marks of the graph walks.
struct TypeNode {
    ZelUnicodeString name;
    std::vector<QorSysPath> paths;  // <name>.json of each root that has one, in root order
    ZelUnicodeString reportPath;    // the first one's full path, for a cycle's message
    std::vector<std::pair<std::size_t, bool>> links;  // (named node, needed by value)
    std::size_t index = kNoIndex;                     // Tarjan's numbering
    std::size_t low = 0;
    bool onStack = false;
    bool inComponent = false;
    int mark = 0;  // 0 unseen, 1 being walked, 2 done: the walk of the by-value links
};

}  // namespace

DeclarativeContext::DeclarativeContext(Types& types) : types_(types), errorLog_(&types) {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        emptyType_ = std::make_unique<DeclaredType>(*this, "empty");
        ResolveTypeFiles(DeployedTypeNames());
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

const CommandDeclaration* DeclarativeContext::FindEveryNodeCommand(const ZelUnicodeString& name,
                                                                   int version) {
    if (!IsServedByEveryNode(name)) return nullptr;
    const CommandDeclaration* found = nullptr;
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto key = std::make_pair(name, version);
        auto known = everyNode_.find(key);
        if (known != everyNode_.end()) return known->second.get();
        const ZelUnicodeString fileName =
            name + "_v" + ZelUnicodeString().BuildFromNum(version, "%d") + ".json";
        std::unique_ptr<CommandDeclaration> declaration;
        for (const QorSysPath& folder : DeployedFolders(kLibraryCommandPool)) {
            QorSysPath path = folder;
            if (!path.Append(fileName).IsFile()) continue;
            // Read again, never recorded: the pool of that folder reads it as its own.
            std::unique_ptr<DeclarationFile> file(
                LoadFileLocked(path, DeclarationFile::kCommand, kReload));
            if (file && file->GetCommand() != nullptr &&
                file->GetCommand()->GetLibraryName() == kLibraryModuleName) {
                declaration = file->TakeCommand();
            }
            break;
        }
        found = declaration.get();
        everyNode_.emplace(key, std::move(declaration));
        deferred = TakeDeferred();
    }
    RunDeferred(deferred);
    return found;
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

void DeclarativeContext::ReadForListing(int kind,
                                        const std::function<void(const DeclarationFile&)>& visit,
                                        ZelUnicodeString& errors) {
    Deferred deferred;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const bool commands = (kind & DeclarationFile::kCommand) != 0;
        // Every type first, once: a type file that failed has its report from there, and is
        // not read again for the listing.
        if (!commands) ResolveTypeFiles(DeployedTypeNames());
        std::set<ZelUnicodeString> seen;
        auto readFolder = [&](const QorSysPath& folder) {
            for (QorSysDirectoryIterator entry = folder.Begin(), end = folder.End(); entry != end;
                 ++entry) {
                ZelUnicodeString rootFolder;
                ZelUnicodeString relativePath;
                if (!commands &&
                    SplitDeploymentPath(entry.GetCurrentPath(), rootFolder, relativePath) &&
                    failedTypes_.count(
                        relativePath.SubString(0, relativePath.GetLengthInByte() - 5)) != 0) {
                    continue;
                }
                std::unique_ptr<DeclarationFile> file(
                    LoadFileLocked(entry.GetCurrentPath(), kind, kReload));
                if (file && seen.insert(file->GetRelativePath()).second) visit(*file);
            }
        };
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
            "Cannot check Parameters consistency, no declarative type for type: " +
            PrintableText(typeName) + " - " + caller);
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

bool DeclarativeContext::TypeExistsWhileLoading(const ZelUnicodeString& name) {
    return cycleMembers_.count(name) != 0 || FindDeclaredTypeWhileLoading(name) != nullptr;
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
    // A resolution reads every type it needs before the types that need it: a type it has not
    // declared by now has failed, or has no file.
    if (!IsSafeRelativeName(typeName) || resolving_ || failedTypes_.count(typeName) != 0) {
        return nullptr;
    }
    ResolveTypeFiles({typeName});
    auto found = declaredTypes_.find(typeName);
    return found != declaredTypes_.end() ? found->second.get() : nullptr;
}

std::vector<ZelUnicodeString> DeclarativeContext::DeployedTypeNames() const {
    std::vector<ZelUnicodeString> names;
    std::set<ZelUnicodeString> seen;
    for (const QorSysPath& folder : DeployedFolders(kDeployedTypesFolder)) {
        for (QorSysDirectoryIterator entry = folder.Begin(), end = folder.End(); entry != end;
             ++entry) {
            const QorSysPath& path = entry.GetCurrentPath();
            ZelUnicodeString rootFolder;
            ZelUnicodeString relativePath;
            if (!path.IsFile() || !SplitDeploymentPath(path, rootFolder, relativePath)) continue;
            ZelUnicodeString name = relativePath.SubString(0, relativePath.GetLengthInByte() - 5);
            if (seen.insert(name).second) names.push_back(std::move(name));
        }
    }
    return names;
}

// Three steps, each linear in the files and the links between them:
//  1. a work list gathers the files of `names` and of every type they name, not declared yet;
//  2. Tarjan's walk, with an explicit stack, splits them into strongly connected components and
//     hands them over dependencies first, so that every type a component names outside itself
//     is read (or has failed) before it;
//  3. a component of one type that does not name itself is read as it is; a cycle is read with
//     its members known to exist, in the order of their by-value links, unless those links
//     close a cycle themselves, which is refused.
// No lookup made while reading starts another read.
void DeclarativeContext::ResolveTypeFiles(const std::vector<ZelUnicodeString>& names) {
    const std::vector<QorSysPath> folders = DeployedFolders(kDeployedTypesFolder);
    std::vector<TypeNode> nodes;
    std::map<ZelUnicodeString, std::size_t> byName;
    auto nodeOf = [&](const ZelUnicodeString& name) {
        auto entry = byName.emplace(name, nodes.size());
        if (entry.second) {
            nodes.emplace_back();
            nodes.back().name = name;
        }
        return entry.first->second;
    };
    for (const ZelUnicodeString& name : names) {
        if (declaredTypes_.count(name) == 0 && failedTypes_.count(name) == 0) nodeOf(name);
    }

    // 1. The work list: `nodes` grows while it is walked.
    std::vector<TypeReference> references;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        references.clear();
        for (const QorSysPath& folder : folders) {
            QorSysPath path(folder);
            path.Append(nodes[i].name + ".json");
            ZelUnicodeString rootFolder;
            ZelUnicodeString relativePath;
            if (!path.IsFile() || !SplitDeploymentPath(path, rootFolder, relativePath) ||
                loadedFiles_.count(relativePath) != 0) {
                continue;
            }
            if (nodes[i].paths.empty()) nodes[i].reportPath = rootFolder + relativePath;
            nodes[i].paths.push_back(path);
            // Each root's file may be the one read: the links of all of them.
            JSON::JIStream json;
            if (json.ParseFile(rootFolder + relativePath) && json.Exist("definition")) {
                CollectTypeReferences(json.ReadObject("definition"), references);
            }
        }
        for (const TypeReference& reference : references) {
            if (declaredTypes_.count(reference.name) != 0 || !IsSafeRelativeName(reference.name)) {
                continue;
            }
            const std::size_t named = nodeOf(reference.name);
            nodes[i].links.emplace_back(named, reference.byValue);
        }
    }

    const bool wasResolving = resolving_;
    resolving_ = true;
    auto readNode = [&](std::size_t i) -> DeclaredType* {
        for (const QorSysPath& path : nodes[i].paths) {
            DeclarationFile* file = LoadFileLocked(path, DeclarationFile::kType, kRecord);
            if (file != nullptr && file->GetType() != nullptr) return file->GetType();
        }
        return nullptr;
    };
    auto declare = [&](const DeclaredType* type) {
        if (type->GetLibrary() != nullptr) typesToDeclare_.push_back(type);
    };

    // 3. One component, every type it names outside itself already read or failed.
    auto resolveComponent = [&](std::vector<std::size_t>& component) {
        if (component.size() == 1) {
            const TypeNode& node = nodes[component.front()];
            bool namesItself = false;
            for (const auto& link : node.links)
                namesItself = namesItself || link.first == component.front();
            if (!namesItself) {
                if (const DeclaredType* type = readNode(component.front())) declare(type);
                return;
            }
        }
        std::sort(component.begin(), component.end(),
                  [&](std::size_t a, std::size_t b) { return nodes[a].name < nodes[b].name; });
        for (std::size_t i : component) nodes[i].inComponent = true;
        // Depth-first over the by-value links inside the component: the order in which the
        // members end is the reading order (what a member needs by value comes first); a link
        // back to a member being walked closes a refused cycle.
        std::vector<std::size_t> order;
        std::vector<std::size_t> cycle;
        std::vector<std::pair<std::size_t, std::size_t>> walk;  // (node, next link)
        for (std::size_t start : component) {
            if (nodes[start].mark != 0 || !cycle.empty()) continue;
            nodes[start].mark = 1;
            walk.emplace_back(start, 0);
            while (!walk.empty() && cycle.empty()) {
                auto& top = walk.back();
                TypeNode& node = nodes[top.first];
                if (top.second == node.links.size()) {
                    node.mark = 2;
                    order.push_back(top.first);
                    walk.pop_back();
                    continue;
                }
                const auto link = node.links[top.second++];
                TypeNode& named = nodes[link.first];
                if (!link.second || !named.inComponent || named.mark == 2) continue;
                if (named.mark == 1) {
                    std::size_t from = walk.size();
                    while (walk[from - 1].first != link.first) --from;
                    for (std::size_t k = from - 1; k < walk.size(); ++k)
                        cycle.push_back(walk[k].first);
                } else {
                    named.mark = 1;
                    walk.emplace_back(link.first, 0);
                }
            }
        }
        if (!cycle.empty()) {
            // Named once, from its first member by name, under that member's file.
            auto first = std::min_element(
                cycle.begin(), cycle.end(),
                [&](std::size_t a, std::size_t b) { return nodes[a].name < nodes[b].name; });
            std::rotate(cycle.begin(), first, cycle.end());
            ZelUnicodeString message = "Cycle of types: ";
            for (std::size_t i : cycle) message += "<" + nodes[i].name + "> -> ";
            message += "<" + nodes[cycle.front()].name + ">";
            {
                ErrorContextScope scope(errorLog_, nodes[cycle.front()].reportPath);
                errorLog_.Add(message);
            }
            // The other members name a member of the cycle, which does not exist: their own
            // reads say so.
            std::set<std::size_t> inCycle(cycle.begin(), cycle.end());
            for (std::size_t i : component) {
                if (inCycle.count(i) != 0) continue;
                if (const DeclaredType* type = readNode(i)) declare(type);
            }
            return;
        }
        for (std::size_t i : component) cycleMembers_.insert(nodes[i].name);
        std::vector<std::pair<std::size_t, DeclaredType*>> read;
        bool failed = false;
        for (std::size_t i : order) {
            DeclaredType* type = readNode(i);
            if (type == nullptr) {
                failed = true;
                break;
            }
            read.emplace_back(i, type);
        }
        cycleMembers_.clear();
        if (!failed) {
            for (const auto& entry : read) declare(entry.second);
            return;
        }
        // A member that fails takes the cycle with it: every other member names it, directly or
        // through others. They are read again, as types that name a type that does not exist.
        for (const auto& entry : read) {
            declaredTypes_.erase(nodes[entry.first].name);
            for (const QorSysPath& path : nodes[entry.first].paths) {
                ZelUnicodeString rootFolder;
                ZelUnicodeString relativePath;
                if (SplitDeploymentPath(path, rootFolder, relativePath)) {
                    loadedFiles_.erase(relativePath);
                }
            }
        }
        // order[read.size()] failed, with its own report.
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k == read.size()) continue;
            if (const DeclaredType* type = readNode(order[k])) declare(type);
        }
    };

    // 2. Tarjan's walk; a component is complete when its root ends.
    std::size_t counter = 0;
    std::vector<std::size_t> stack;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // (node, next link)
    std::vector<std::size_t> component;
    for (std::size_t root = 0; root < nodes.size(); ++root) {
        if (nodes[root].index != kNoIndex) continue;
        auto enter = [&](std::size_t i) {
            nodes[i].index = nodes[i].low = counter++;
            nodes[i].onStack = true;
            stack.push_back(i);
            calls.emplace_back(i, 0);
        };
        enter(root);
        while (!calls.empty()) {
            const std::size_t current = calls.back().first;
            TypeNode& node = nodes[current];
            if (calls.back().second < node.links.size()) {
                const std::size_t named = node.links[calls.back().second++].first;
                if (nodes[named].index == kNoIndex) {
                    enter(named);
                } else if (nodes[named].onStack) {
                    node.low = std::min(node.low, nodes[named].index);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                TypeNode& caller = nodes[calls.back().first];
                caller.low = std::min(caller.low, node.low);
            }
            if (node.low != node.index) continue;
            component.clear();
            std::size_t member;
            do {
                member = stack.back();
                stack.pop_back();
                nodes[member].onStack = false;
                component.push_back(member);
            } while (member != current);
            resolveComponent(component);
        }
    }
    resolving_ = wasResolving;
    for (const TypeNode& node : nodes) {
        if (declaredTypes_.count(node.name) == 0) failedTypes_.insert(node.name);
    }
}

DeclarationFile* DeclarativeContext::LoadFileLocked(const QorSysPath& path, int kind, int flags) {
    if (!path.IsFile()) return nullptr;
    ZelUnicodeString rootFolder;
    ZelUnicodeString relativePath;
    if (!SplitDeploymentPath(path, rootFolder, relativePath)) return nullptr;
    if ((flags & kReload) == 0 && loadedFiles_.count(relativePath) != 0) return nullptr;
    if (reading_.count(relativePath) != 0) return nullptr;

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
    failedTypes_.clear();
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
