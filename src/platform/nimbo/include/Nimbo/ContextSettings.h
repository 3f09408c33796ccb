// Nimbo::ContextSettings: how a Context reaches the nodes of other processes.
//
// A context given a NATS server URL joins one system with every process connected to that server
// or cluster under the same system name: nodes launched in any of them find, call, watch and
// subscribe to each other as if they shared a process. Without a URL the context is in-process
// only. Each value left empty here is read from the environment when the context is made:
//
//   NIMBO_URL        the server URL, e.g. nats://127.0.0.1:4222; user and password
//                    (nats://user:secret@host:4222) or a token (nats://token@host:4222) may be
//                    given in it; several servers of a cluster are separated by commas
//   NIMBO_SYSTEM     the system name, default "nimbo": it prefixes every subject, so that systems
//                    sharing one server never see each other; letters, digits, '-' and '_' only
//   NIMBO_TLS_CA     the file of trusted certificate authorities, for a tls:// URL
//   NIMBO_TLS_CERT   the client certificate chain file, when the server asks for one
//   NIMBO_TLS_KEY    the client private key file that goes with it
//   NIMBO_WAIT_TIMEOUT_MS       how long SendBinaryAndWait waits for a node of another process
//                               (milliseconds, default 30000)
//   NIMBO_SUBSCRIBE_TIMEOUT_MS  how long Subscribe waits for the process of its emitter
//                               (milliseconds, default 5000)
//   NIMBO_IDENTITY   the name this process speaks as, default "default": it is part of every
//                    subject the process publishes on, so that a server whose users may publish
//                    only under their own identity makes posing as another process impossible
//                    (docs/nats-security.md); letters, digits, '-' and '_' only
//   NIMBO_MEMORY_BUDGET  the most bytes of state that other processes can make this one keep
//                        (their nodes, subscriptions, armed notices), default 67108864 (64 MiB)
//
// Credentials are never shown: every text that names the URL prints it without them. A plain
// value, copied into the context.
#ifndef NIMBO_CONTEXTSETTINGS_H_
#define NIMBO_CONTEXTSETTINGS_H_

#include <chrono>
#include <cstddef>

#include "ZelUnicodeString.h"

namespace Nimbo {

class ContextSettings {
public:
    ContextSettings() = default;

    ContextSettings& SetUrl(const ZelUnicodeString& url) {
        url_ = url;
        return *this;
    }
    ContextSettings& SetSystemName(const ZelUnicodeString& name) {
        system_ = name;
        return *this;
    }
    ContextSettings& SetTlsCaFile(const ZelUnicodeString& file) {
        caFile_ = file;
        return *this;
    }
    ContextSettings& SetTlsCertificateFile(const ZelUnicodeString& file) {
        certificateFile_ = file;
        return *this;
    }
    ContextSettings& SetTlsKeyFile(const ZelUnicodeString& file) {
        keyFile_ = file;
        return *this;
    }
    // Every wait across processes has a deadline: at its end the wait fails with E_FAIL and a
    // late answer is ignored. Zero (or less) takes the environment's value, then the default.
    ContextSettings& SetWaitTimeout(std::chrono::milliseconds timeout) {
        waitTimeout_ = timeout;
        return *this;
    }
    ContextSettings& SetSubscribeTimeout(std::chrono::milliseconds timeout) {
        subscribeTimeout_ = timeout;
        return *this;
    }
    ContextSettings& SetIdentity(const ZelUnicodeString& identity) {
        identity_ = identity;
        return *this;
    }
    // Zero takes the environment's value, then the default.
    ContextSettings& SetMemoryBudget(std::size_t bytes) {
        memoryBudget_ = bytes;
        return *this;
    }
    // Ignores the environment: the context stays in-process unless SetUrl gave a URL, and every
    // other value not set here takes its default.
    ContextSettings& IgnoreEnvironment() {
        ignoreEnvironment_ = true;
        return *this;
    }

    const ZelUnicodeString& GetUrl() const { return url_; }
    const ZelUnicodeString& GetSystemName() const { return system_; }
    const ZelUnicodeString& GetTlsCaFile() const { return caFile_; }
    const ZelUnicodeString& GetTlsCertificateFile() const { return certificateFile_; }
    const ZelUnicodeString& GetTlsKeyFile() const { return keyFile_; }
    std::chrono::milliseconds GetWaitTimeout() const { return waitTimeout_; }
    std::chrono::milliseconds GetSubscribeTimeout() const { return subscribeTimeout_; }
    const ZelUnicodeString& GetIdentity() const { return identity_; }
    std::size_t GetMemoryBudget() const { return memoryBudget_; }
    bool IgnoresEnvironment() const { return ignoreEnvironment_; }

    // These settings completed from the environment (unless ignored) and with the defaults.
    ContextSettings Resolved() const;

private:
    ZelUnicodeString url_;
    ZelUnicodeString system_;
    ZelUnicodeString caFile_;
    ZelUnicodeString certificateFile_;
    ZelUnicodeString keyFile_;
    std::chrono::milliseconds waitTimeout_{0};
    std::chrono::milliseconds subscribeTimeout_{0};
    ZelUnicodeString identity_;
    std::size_t memoryBudget_ = 0;
    bool ignoreEnvironment_ = false;
};

}  // namespace Nimbo

#endif  // NIMBO_CONTEXTSETTINGS_H_
