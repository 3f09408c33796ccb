// Reads arbitrary bytes as a type definition file and as a command phase's property list, then
// checks a decoded bag against the declarations read.
//
// Input: <definition text> [ "\0\xff" <encoded bag> ]. The text is written to a type file of a
// temporary deployment and read from there (so the file limits apply), and parsed in memory as
// a property list, once as an "in" block and once as an "answers" block. The bytes after the
// separator are decoded into a bag, which is checked against each list that was read.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Nimbo/Binary.h"
#include "Nimbo/Context.h"
#include "Nimbo/JIStream.h"
#include "Nimbo/PrivateServices.h"
#include "QorSysPath.h"
#include "Tarn/Parameters.h"
#include "Tarn/Types.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/DeclarationFile.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/PropertyDeclarations.h"
#include "parameters/ParametersImpl.h"

namespace {

struct Deployment {
    Deployment() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
        root = mkdtemp(pattern.data());
        const std::string types = root + "/resources/TarnDeployedTypes";
        std::filesystem::create_directories(types);
        std::ofstream(types + "/Point.json") << R"({"definition":{"x":"double","y":"double"}})";
        typeFile = types + "/Fuzzed.json";
        setenv("ZelInstallPath", root.c_str(), 1);
        Nimbo::PrivateServices::SetErrorListener(
            [](const ZelUnicodeString&, const ZelUnicodeString&) {});
        registry = std::make_unique<Tarn::Types>(kernel);
    }
    ~Deployment() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string root;
    std::string typeFile;
    Nimbo::Context kernel;
    std::unique_ptr<Tarn::Types> registry;
};

Deployment& Shared() {
    static Deployment deployment;
    return deployment;
}

void CheckBag(const Tarn::PropertyDeclarations& declarations, Tarn::Parameters* bag) {
    if (bag == nullptr) return;
    Tarn::DeclarationErrorLog log(nullptr);
    log.Push("fuzz");
    if (Tarn::CheckReceived(declarations, *bag, log) >= 0) {
        ZelUnicodeString json;
        bag->ToJSON(json);
    }
    // The declarations go before the bag: no link to their defaults may stay behind.
    Tarn::ParametersInternal::Impl(*bag).SetDefaults(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Deployment& deployment = Shared();
    Tarn::Types& types = *deployment.registry;
    Tarn::DeclarativeContext& context = *types.GetDeclarativeContext();

    const char* bytes = reinterpret_cast<const char*>(data);
    std::string text(bytes, size);
    std::unique_ptr<Tarn::Parameters> bag;
    const std::size_t separator = text.find(std::string("\0\xff", 2));
    if (separator != std::string::npos) {
        const std::size_t bagSize = size - separator - 2;
        char* copy = new char[bagSize > 0 ? bagSize : 1];
        if (bagSize > 0) std::memcpy(copy, bytes + separator + 2, bagSize);
        Nimbo::Binary encoded(copy, static_cast<unsigned int>(bagSize), Nimbo::deallocateArrayChar);
        bag = std::make_unique<Tarn::Parameters>(types, encoded);
        text.resize(separator);
    }

    // As a type definition file, read again each time (the file owns what it read).
    std::ofstream(deployment.typeFile, std::ios::binary | std::ios::trunc) << text;
    std::unique_ptr<Tarn::DeclarationFile> file(
        context.LoadFile(QorSysPath(deployment.typeFile), Tarn::DeclarationFile::kType,
                         Tarn::DeclarativeContext::kReload));
    if (file && file->GetType() != nullptr) {
        CheckBag(file->GetType()->GetDeclarations(), bag.get());
    }

    // As the property list of a command phase's "in" and "answers" blocks.
    JSON::JIStream json;
    if (json.Parse(text)) {
        for (bool defaultsAllowed : {true, false}) {
            Tarn::PropertyDeclarations declarations(types, "");
            if (context.ReadPropertyList(declarations, json, defaultsAllowed, "fuzz") >= 0) {
                CheckBag(declarations, bag.get());
            }
        }
    }
    return 0;
}
