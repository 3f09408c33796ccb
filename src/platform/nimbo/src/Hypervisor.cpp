/*
 * Wraps the server made by MakeHypervisorServer, which is given a ConsoleNotifier to hear of
 * consoles attaching and detaching, and counts itself in the context's tally of started
 * hypervisors from Start until destruction. Start only sets a flag and raises that tally.
 * ListenOnWebSocket refuses until Start has run, and port, URL and console service go straight to
 * the server.
 */
#include "Nimbo/Hypervisor.h"

#include <utility>

#include "ConsoleNotifier.h"
#include "ContextImpl.h"
#include "HypervisorServer.h"
#include "Nimbo/ResultCodes.h"

namespace Nimbo {

Hypervisor::Hypervisor(const Context& context) : Hypervisor(context, HypervisorSettings()) {}

Hypervisor::Hypervisor(const Context& context, const HypervisorSettings& settings)
    : context_(context),
      settings_(settings),
      server_(MakeHypervisorServer(context, settings, std::make_unique<ConsoleNotifier>(context))) {
}

Hypervisor::~Hypervisor() {
    // The sessions end (OnClose, nodes told) while the hypervisor is still known to be started.
    server_.reset();
    if (started_) ContextImpl::StartedHypervisors().fetch_sub(1);
}

long Hypervisor::Start() {
    // A second Start returns S_FALSE and leaves the tally alone, so each hypervisor adds at most
    // one to it and the destructor takes back exactly that one.
    if (started_) return S_FALSE;
    started_ = true;
    ContextImpl::StartedHypervisors().fetch_add(1);
    return S_OK;
}

long Hypervisor::ListenOnWebSocket() {
    if (!started_) return E_FAIL;
    return server_->Listen();
}

long Hypervisor::Execute(const ZelUnicodeString&, ExecutePolicy) { return E_NOTIMPL; }

void Hypervisor::SetConsoleService(std::shared_ptr<ConsoleService> service) {
    server_->SetService(std::move(service));
}

int Hypervisor::GetPort() const { return server_->GetPort(); }

std::string Hypervisor::GetUrl() const { return server_->GetUrl(); }

}  // namespace Nimbo
