// SPDX-License-Identifier: MIT
// An observer of a download run that keeps everything it is told, in order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/DownloadObserver.h"

// Records every callback of a download run in one vector per kind of call, so a test can check
// afterwards what it was told. Each vector keeps its own calls in arrival order, but the order
// between different kinds is not kept. Every On method appends under one shared mutex, so reports
// from several threads do not race. The getters return copies taken under that same mutex, so a
// test can read while a run is still reporting. Clear empties all seven vectors together so the
// observer can be reused.
class CRecordingObserver : public IDownloadObserver {
public:
    // One OnStatus call, with the optional code and the text id kept as a pair.
    struct Status {
        std::optional<int32_t> code;
        StatusTextId text;
    };

    void OnConnected(const OpenedInterface& device) override
    {
        Locked([&] { m_connections.push_back(device); });
    }
    void OnStage(RunStage stage) override
    {
        Locked([&] { m_stages.push_back(stage); });
    }
    void OnStatus(std::optional<int32_t> code, StatusTextId text) override
    {
        Locked([&] { m_statuses.push_back({code, text}); });
    }
    void OnPercent(int value) override
    {
        Locked([&] { m_percents.push_back(value); });
    }
    void OnPercentText(int value) override
    {
        Locked([&] { m_percentTexts.push_back(value); });
    }
    void OnVersion(VersionWhen when, const std::string& text) override
    {
        Locked([&] { m_versions.push_back({when, text}); });
    }
    void OnResult(const DownloadResult& result) override
    {
        Locked([&] { m_results.push_back(result); });
    }

    // Each getter returns a snapshot, so later callbacks do not change a vector the test already
    // holds.
    std::vector<OpenedInterface> Connections() const { return Copy(m_connections); }
    std::vector<RunStage> Stages() const { return Copy(m_stages); }
    std::vector<Status> Statuses() const { return Copy(m_statuses); }
    std::vector<int> Percents() const { return Copy(m_percents); }
    std::vector<int> PercentTexts() const { return Copy(m_percentTexts); }
    std::vector<std::pair<VersionWhen, std::string>> Versions() const { return Copy(m_versions); }
    std::vector<DownloadResult> Results() const { return Copy(m_results); }
    // Built from one Versions() snapshot, so it holds the texts in the order OnVersion received
    // them.
    std::vector<std::string> VersionTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& v : Versions())
            texts.push_back(v.second);
        return texts;
    }
    void Clear()
    {
        Locked([&] {
            m_connections.clear();
            m_stages.clear();
            m_statuses.clear();
            m_percents.clear();
            m_percentTexts.clear();
            m_versions.clear();
            m_results.clear();
        });
    }

private:
    // Runs f while holding m_mutex, so each recording is one step that other threads cannot
    // interleave.
    template <typename F>
    void Locked(F f)
    {
        std::lock_guard lock(m_mutex);
        f();
    }
    // The copy is made while the lock is held and is returned only after that, so a half-updated
    // vector is never seen.
    template <typename T>
    T Copy(const T& v) const
    {
        std::lock_guard lock(m_mutex);
        return v;
    }

    // This is mutable so the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<OpenedInterface> m_connections;
    std::vector<RunStage> m_stages;
    std::vector<Status> m_statuses;
    std::vector<int> m_percents;
    std::vector<int> m_percentTexts;
    std::vector<std::pair<VersionWhen, std::string>> m_versions;
    std::vector<DownloadResult> m_results;
};
