// SPDX-License-Identifier: MIT
// The Ed25519 keys whose signatures this build accepts: those built in
// (-DQ7_TRUSTED_KEYS=DIR) and those an administrator put in the system's key
// folder. Never one handed over with an image: whoever hands over the image
// could hand over a key too.
#pragma once

#include <string>
#include <vector>

#include "firmware/Ed25519.h"

namespace firmware {

struct TrustedKey {
    Ed25519Key key{};
    std::string origin;  // "built in", or the file it was read from
};

// The keys built into this program (none unless the build was given some).
const std::vector<TrustedKey>& BuiltInKeys();
// The system's key folder: /etc/q7-upgrade/keys on Linux,
// %PROGRAMDATA%\q7-upgrade\keys on Windows. One file per platform.
std::string SystemKeyFolder();
// Every public key in `folder`, as jcat-tool keeps them: files named
// *.ed25519 of exactly 32 bytes, except secret.ed25519. A missing folder has none.
std::vector<TrustedKey> ReadKeyFolder(const std::string& folder);
// The built-in keys and the system folder's, each once.
std::vector<TrustedKey> TrustedKeysOfThisSystem();

}  // namespace firmware
