// SPDX-License-Identifier: MIT
#include "cli/HistoryServer.h"

#include <iostream>

#include "history/Outcome.h"

namespace {

constexpr char kProgram[] = "q7-upgrade-cli: ";

// The named server, or none with `error` saying why (none named, or unusable).
std::optional<ServerSettings> NamedServer(const ServerChoice& choice, std::string& error)
{
    // FindHistoryServer leaves `error` empty when no server is named anywhere. That case gets a
    // message naming the three places to name one. An error about an unusable named server is kept
    // as it is.
    auto settings = FindHistoryServer(choice.conninfo, error);
    if (!settings && error.empty())
        error = "no history server is named: give --history-server CONNINFO, set Q7_HISTORY_SERVER, or write it in " +
                HistoryServerSettingsPath();
    return settings;
}

}  // namespace

std::unique_ptr<CBackgroundSync> StartServerSync(const ServerChoice& choice, const std::string& historyPath,
                                                 std::string& error)
{
    // Cleared first, so when `off` returns nullptr with an empty error, the caller can tell "not
    // started" from "could not start".
    error.clear();
    return choice.off ? nullptr : StartBackgroundSync(historyPath, choice.conninfo, error);
}

std::string WaitingText(const CBackgroundSync& sync)
{
    const auto waiting = sync.Waiting();
    // An unknown count (nullopt) or zero gives empty text, so nothing is printed.
    if (!waiting || *waiting == 0)
        return {};
    const std::string why = sync.LastError();
    // With 3 waiting and no last error, this gives "3 run(s) wait in the local history for the
    // history server; `q7-upgrade-cli history sync` sends them".
    return std::to_string(*waiting) + " run(s) wait in the local history for the history server" +
           (why.empty() ? std::string() : " (" + why + ")") + "; `q7-upgrade-cli history sync` sends them";
}

int HistorySyncCommand(const ServerChoice& choice)
{
    std::string error;
    const auto settings = NamedServer(choice, error);
    if (!settings) {
        std::cerr << kProgram << error << '\n';
        return ExitCodeOf(Outcome::Usage);
    }
    CHistory local(DefaultHistoryPath());
    CServerHistory server(settings->conninfo);
    // Connected first, even with nothing to send: a person who asks learns whether the server can be reached.
    const auto result = server.Connect(error) ? SyncOnce(local, server, error) : std::nullopt;
    if (!result) {
        std::string ignored;
        // A count that cannot be read is shown as "?"; the reason it failed is dropped.
        const auto waiting = local.CountWaiting(ignored);
        std::cerr << kProgram << error << '\n';
        std::cout << "sent 0, " << (waiting ? std::to_string(*waiting) : std::string("?")) << " waiting\n";
        return ExitCodeOf(Outcome::Fail);
    }
    std::cout << "sent " << result->sent << ", " << result->waiting << " waiting\n";
    // Even after a successful send, runs still waiting give the Fail code, matching "1 when runs
    // still wait".
    return result->waiting == 0 ? ExitCodeOf(Outcome::Pass) : ExitCodeOf(Outcome::Fail);
}

int HistoryServerInitCommand(const ServerChoice& choice, const ServerRoles& roles)
{
    std::string error;
    const auto settings = NamedServer(choice, error);
    if (!settings) {
        std::cerr << kProgram << error << '\n';
        return ExitCodeOf(Outcome::Usage);
    }
    CServerHistory server(settings->conninfo);
    std::string grants;
    if (!server.Init(roles, grants, error)) {
        std::cerr << kProgram << error << '\n';
        return ExitCodeOf(Outcome::Fail);
    }
    std::cout << grants;
    return ExitCodeOf(Outcome::Pass);
}

std::string ServerUsageError(const ServerChoice& choice)
{
    std::string error;
    // The settings are discarded; only the message matters here.
    NamedServer(choice, error);
    return error;
}

RunQuery ServerHistoryRuns(const ServerChoice& choice)
{
    // `partial` is never set: a server query gives all the filtered runs or none. Each call looks
    // the server up again.
    return [choice](const HistoryFilter& filter, std::string&, std::string& error) {
        const auto settings = NamedServer(choice, error);
        if (!settings)
            return std::optional<std::vector<RunRecord>>();
        CServerHistory server(settings->conninfo);
        return server.Query(filter, error);
    };
}
