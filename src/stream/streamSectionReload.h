#pragma once
// The change mask of a stream-section reload and the list loads its steps make. The reload steps themselves are
// members of config (declared in config/config.h: removeStreamConfigs, addStreamConfigs, updateStreamConfigs) and
// defined in streamSectionReload.cpp, beside the ban lists, reserved lists and W3C logs they save, load and open.

#include <cstddef>
#include <optional>

#include "access/banList.h"
#include "access/ripList.h"
#include "config/config.h"

// The loads of a stream's ban and reserved-IP files that an add or update of the stream makes, read and looked up
// ahead of the step: a reload does all of its slow work before it applies anything. The step that is handed them
// commits them; a reload that the stop cuts short gives them up.
struct streamListLoads {
    std::optional<banList::preparedLoad> ban;
    std::optional<ripList::preparedLoad> rip;

    // Drops the loads as the server stops (banList::giveUpLoad, ripList::giveUpLoad).
    void giveUp();
};

// Prepares the loads that the add (added) or the update of stream s from fresh would make in running: a file the
// stream did not load before.
streamListLoads prepareStreamListLoads(const config &running, const config &fresh, std::size_t s, bool added);

// The bits of config::updateStreamConfigs's change mask, one per stream setting.
namespace streamConfigChange {
constexpr unsigned authHash = 0x1;           // streamauthhash
constexpr unsigned urlPath = 0x2;            // streampath
constexpr unsigned relayUrl = 0x4;           // streamrelayurl
constexpr unsigned maxUser = 0x8;            // streammaxuser
constexpr unsigned password = 0x10;          // streampassword
constexpr unsigned adminPassword = 0x20;     // streamadminpassword
constexpr unsigned publicServer = 0x40;      // streampublicserver, only when the new file sets it
constexpr unsigned allowRelay = 0x80;        // streamallowrelay
constexpr unsigned allowPublicRelay = 0x100; // streamallowpublicrelay
constexpr unsigned ripOnly = 0x200;          // streamriponly
constexpr unsigned autoDumpTime = 0x400;     // streamautodumptime
constexpr unsigned autoDumpUsers = 0x800;    // streamautodumpusers
constexpr unsigned listenerTime = 0x1000;    // streamlistenertime
constexpr unsigned songHistory = 0x2000;     // streamsonghistory
constexpr unsigned cipherKey = 0x4000;       // streamtesscipherkey
constexpr unsigned introFile = 0x8000;       // streamintrofile
constexpr unsigned backupFile = 0x10000;     // streambackupfile
constexpr unsigned banFile = 0x20000;        // streambanfile
constexpr unsigned ripFile = 0x40000;        // streamripfile
constexpr unsigned w3cLog = 0x80000;         // streamw3clog
constexpr unsigned maxBitrate = 0x100000;    // streammaxbitrate
constexpr unsigned backupUrl = 0x200000;     // streambackupurl
constexpr unsigned hideStats = 0x400000;     // streamhidestats
constexpr unsigned movedUrl = 0x800000;      // streammovedurl
} // namespace streamConfigChange
