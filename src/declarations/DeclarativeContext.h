// DeclarativeContext: everything read from the deployment for one type registry: command
// declarations per pool, declared types, the definition files read, and the module records with
// their live command instances.
//
// The registry (Types) creates it; its constructor reads every type definition of the type folders
// at once and lets each type's module declare its typed object. Hosting asks it to read a pool's
// command folder when the pool is created (ScanPool). Types named later are read on demand
// (FindDeclaredType). Errors found in files are gathered into one indented report per scan and
// published through the registry.
//
// Type files name other types. They are never read inside one another: ResolveTypeFiles first
// gathers the files a read needs (a work list), then reads them dependencies first, each once, so
// a chain of any length loads in one pass. A cycle of types loads when one of its links is an
// array without a default ("kids": "Node[]"): its members are read knowing that the others exist.
// A cycle whose every link needs the next type itself (a nested object, which would make every
// value infinite, or a default value, read as the type before its properties are known) is
// refused: "Cycle of types: <A> -> <B> -> <A>", once, under the file of its first member by name.
//
// Ownership: the context owns every file, declaration, type, module record and live command
// instance until it is destroyed; pointers it hands out stay valid as long as it lives.
//
// Thread safety: every public operation may be called from any thread. Reading files and the
// tables they fill is guarded by one lock; declarations are read-only once published, so checks
// run without it. Module code (declareTypes, createCommand, the callbacks) runs with no lock held,
// and reports are published after the lock is released.
#ifndef TARN_SRC_DECLARATIONS_DECLARATIVECONTEXT_H_
#define TARN_SRC_DECLARATIONS_DECLARATIVECONTEXT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "QorSysPath.h"
#include "ZelUnicodeString.h"
#include "declarations/DeclarationErrorLog.h"

namespace JSON {
class JIStream;
}

namespace Tarn {

class CommandDeclaration;
class CommandLibrary;
class DeclarationFile;
class DeclaredType;
class Parameters;
class PoolCommands;
class PropertyDeclarations;
class Types;

class DeclarativeContext {
public:
    // What LoadFile does besides reading: a bit set.
    enum LoadFlags {
        kRecord = 1,  // enter the file in the loaded files (the context then owns it)
        kReload = 2,  // read even when already loaded, and keep the parsed JSON (for listings)
    };

    // Reads the type folders of every installation root.
    explicit DeclarativeContext(Types& types);
    // Deletes the live command instances through their modules; publishes what the error log
    // still holds.
    ~DeclarativeContext();
    DeclarativeContext(const DeclarativeContext&) = delete;
    DeclarativeContext& operator=(const DeclarativeContext&) = delete;

    Types& GetTypes() const { return types_; }

    // Reads the command folder of `poolName` in every root and returns the pool's table, owned
    // by this context, or null when no command file of that pool could be read. Hosting calls it
    // once per new pool and keeps the table as the pool's deployed commands. Publishes one report
    // of the errors met.
    PoolCommands* ScanPool(const ZelUnicodeString& poolName);
    // The table of `poolName` built by ScanPool, or null.
    PoolCommands* FindPool(const ZelUnicodeString& poolName) const;
    // The declaration of `name` version `version` when it is a command that every node serves
    // (EveryNodeCommands.h), as the library's own resources deploy it: read once, from the first
    // root whose library folder has the file, and kept by this context. Null when the name is
    // not one of them, or that file fails to read or names another library.
    const CommandDeclaration* FindEveryNodeCommand(const ZelUnicodeString& name, int version);

    // The declared type `name` (a type name, or a parameter file's relative path), reading
    // <name>.json from the type folders when it is not known yet. Null when there is none; a
    // name that is not a plain relative path is never looked for on disk. Errors of an on-demand
    // read are published at once.
    const DeclaredType* FindDeclaredType(const ZelUnicodeString& name);
    // The predefined type with no property.
    const DeclaredType& GetEmptyType() const { return *emptyType_; }

    // The module record of `name`, made on first use (the module is not loaded); null for an
    // empty name.
    CommandLibrary* GetOrCreateLibrary(const ZelUnicodeString& name);

    // Reads one definition file; see DeclarationFile::Kind for `kind`. Null when the path is not
    // a definition file, was read already (without kReload), or fails. The context owns a file
    // it recorded (kRecord, and no file of that relative path recorded before); the caller owns
    // any other, with what it read: a file read with kReload never replaces the declared type.
    DeclarationFile* LoadFile(const QorSysPath& path, int kind, int flags);

    // Reads again, for a listing, every definition file of one kind: type files (kType) from the
    // type folders, or command files (kCommand) from the pool folders of the command folders.
    // The first file of each relative path is handed to `visit` as soon as it is read, with its
    // parsed JSON and what was read from it, and dropped when `visit` returns, so that a listing
    // holds one file at a time; later roots' files of the same relative path are read and
    // dropped. The listed files are not recorded. For a listing of types, the type files not
    // declared yet are first resolved as on demand, and those that fail are reported once from
    // there. `errors` receives the report of the files that failed, which is published as well.
    // `visit` runs with the load lock held: it must neither call into this context nor run
    // module code.
    void ReadForListing(int kind, const std::function<void(const DeclarationFile&)>& visit,
                        ZelUnicodeString& errors);

    // Reads a property list held in memory into `declarations`, under the load lock, publishing
    // the errors met under `contextName`.
    long ReadPropertyList(PropertyDeclarations& declarations, const JSON::JIStream& json,
                          bool defaultsAllowed, const ZelUnicodeString& contextName);

    // Checks `parameters` against the declared type `typeName` (DeclareAsObject,
    // WriteParameters); `caller` names the operation in the published texts.
    long CheckConsistency(Parameters& parameters, const ZelUnicodeString& typeName,
                          const ZelUnicodeString& caller);

    // --- For the readers, which run inside a load with the lock held -------------------------
    DeclarationErrorLog& GetErrorLog() { return errorLog_; }
    // FindDeclaredType, for a reader. While type files are being resolved, only a type read
    // already is found.
    const DeclaredType* FindDeclaredTypeWhileLoading(const ZelUnicodeString& name);
    // Whether the declared type `name` exists: found, or a member of the cycle being read.
    bool TypeExistsWhileLoading(const ZelUnicodeString& name);
    CommandLibrary* GetOrCreateLibraryWhileLoading(const ZelUnicodeString& name);
    // A parameter file named by a command definition, read on first use; null when none.
    const DeclaredType* FindParameterFileWhileLoading(const ZelUnicodeString& relativePath,
                                                      bool forAnswers);
    // Publishes `message` on its own once the lock is released, its control characters escaped
    // (PrintableText).
    void PublishLater(const ZelUnicodeString& message) {
        messagesToPublish_.push_back(PrintableText(message));
    }

private:
    // Work that must wait until the lock is released: module declarations and the report.
    struct Deferred {
        std::vector<const DeclaredType*> typesToDeclare;
        std::vector<ZelUnicodeString> messages;
        ZelUnicodeString report;
    };
    void RunDeferred(Deferred& deferred);
    Deferred TakeDeferred();

    DeclarationFile* LoadFileLocked(const QorSysPath& path, int kind, int flags);
    bool ReadFile(DeclarationFile& file, int flags);
    const DeclaredType* FindTypeFileLocked(const ZelUnicodeString& typeName);
    // Reads the type files of `names` (those not declared yet) and of every type they name.
    void ResolveTypeFiles(const std::vector<ZelUnicodeString>& names);
    // The names of the type files in the type folders, each once, in folder order.
    std::vector<ZelUnicodeString> DeployedTypeNames() const;

    Types& types_;
    mutable std::mutex lock_;
    // Relative paths being read: a file is never read inside its own read.
    std::set<ZelUnicodeString> reading_;
    // True while ResolveTypeFiles reads: lookups then never start another read.
    bool resolving_ = false;
    // The members of the cycle of types being read, which exist for the readers.
    std::set<ZelUnicodeString> cycleMembers_;
    // Type names whose files failed, or that have none, in the operation under way: not looked
    // for again before it ends (TakeDeferred), so that each file is read once per operation.
    std::set<ZelUnicodeString> failedTypes_;
    std::vector<const DeclaredType*> typesToDeclare_;
    std::vector<ZelUnicodeString> messagesToPublish_;

    // Destroyed in reverse order: the pools go first, then the libraries (with the live
    // instances), the declared types, the files, the empty type and the log.
    DeclarationErrorLog errorLog_;
    std::unique_ptr<DeclaredType> emptyType_;
    std::map<ZelUnicodeString, std::unique_ptr<DeclarationFile>> loadedFiles_;
    std::map<ZelUnicodeString, std::unique_ptr<DeclaredType>> declaredTypes_;
    std::map<ZelUnicodeString, std::unique_ptr<CommandLibrary>> libraries_;
    std::map<ZelUnicodeString, std::unique_ptr<PoolCommands>> pools_;
    // The commands every node serves, looked for so far; null for one that is not deployed.
    std::map<std::pair<ZelUnicodeString, int>, std::unique_ptr<CommandDeclaration>> everyNode_;
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DECLARATIVECONTEXT_H_
