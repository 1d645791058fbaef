// The download phase of the update check: the planned files, fetched whole or
// by block into the stage folder and verified against the remote manifest.
#pragma once
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "update/delta_fetch.h"
#include "update/diff.h"
#include "update/transport.h"
#include "update/ui.h"

namespace tesmor::update {

// The time the download phase may take in all, on top of the requests that
// come before it (pre-check, manifest, probe).
constexpr double kDownloadBudgetSeconds = 600;

// The download phase: fills stage (inside the application folder) with the
// planned files, each verified against the remote manifest, and the new
// manifest as received. Files and blocks already in stage that verify, left by
// a download an exit cut off, are used again. With cheaper, each file first
// tries the patches and compressed copies the release offers. False after a
// failure (reported, stage removed).
bool download_plan(const std::string& app_dir, const std::string& stage,
                   const std::string& manifest_name, const std::string& remote_manifest_raw,
                   const rapidjson::Value& remote_files, const std::string& file_base_url,
                   const std::vector<DownloadItem>& to_download, const Ui& ui,
                   Transport& transport, const DeltaSource* cheaper = nullptr);

}  // namespace tesmor::update
