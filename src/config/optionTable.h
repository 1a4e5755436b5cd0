#pragma once
// Every option the configuration knows: name, scope, value type and built-in default, in registration order.
// The list is an X-macro so the storage, the typed getters and the by-name registry are generated from one table
// and cannot drift apart.
//
//   GLOBAL(name, type, default)   one value for the whole server
//   STREAM(name, type, default)   one value per stream id (files write it as name_<id>)
//   ALIAS(name, target)           a second name sharing target's storage
//
// Types: bool (flag), int (signed 32-bit), unsigned (32-bit), double (real), std::string (text).

#include <string>
#include <vector>

// Built-in host of the directory (YP) service; the default of ypaddr.
#define CV_DEFAULT_DIRECTORY_HOST "yp.corvalune.com"
// ypdevkey holds the developer key that accompanies every directory-key action; nothing logs or shows it.

#define CV_CONFIG_OPTIONS(GLOBAL, STREAM, ALIAS)                                                                       \
    GLOBAL(configrewrite, unsigned, 0u)                                                                                \
    GLOBAL(log, bool, true)                                                                                            \
    GLOBAL(screenlog, bool, true)                                                                                      \
    GLOBAL(logfile, std::string, "/tmp/cv_serv.log")                                                                   \
    GLOBAL(logrotates, int, 5)                                                                                         \
    GLOBAL(logarchive, bool, false)                                                                                    \
    GLOBAL(namelookups, bool, false)                                                                                   \
    GLOBAL(portbase, int, 8000)                                                                                        \
    GLOBAL(publicport, int, -1)                                                                                        \
    GLOBAL(portlegacy, int, -1)                                                                                        \
    GLOBAL(autodumptime, int, 30)                                                                                      \
    GLOBAL(maxheaderlinesize, unsigned, 4096u)                                                                         \
    GLOBAL(maxheaderlinecount, unsigned, 100u)                                                                         \
    GLOBAL(password, std::string, "")                                                                                  \
    GLOBAL(adminpassword, std::string, "")                                                                             \
    GLOBAL(buffertype, int, 1)                                                                                         \
    GLOBAL(fixedbuffersize, unsigned, 1048576u)                                                                        \
    GLOBAL(adaptivebuffersize, double, 5)                                                                              \
    GLOBAL(bufferhardlimit, unsigned, 16777216u)                                                                       \
    GLOBAL(metainterval, int, 8192)                                                                                    \
    GLOBAL(introfile, std::string, "")                                                                                 \
    GLOBAL(backupfile, std::string, "")                                                                                \
    GLOBAL(maxspecialfilesize, unsigned, 30000000u)                                                                    \
    GLOBAL(tesscipherkey, std::string, "quintz")                                                                       \
    GLOBAL(w3cenable, bool, true)                                                                                      \
    GLOBAL(w3clog, std::string, "cv_w3c.log")                                                                          \
    GLOBAL(relayreconnecttime, int, 30)                                                                                \
    GLOBAL(relayconnectretries, int, 0)                                                                                \
    GLOBAL(maxhttpredirects, int, 5)                                                                                   \
    GLOBAL(allowrelay, bool, true)                                                                                     \
    GLOBAL(allowpublicrelay, bool, true)                                                                               \
    STREAM(streamid, unsigned, 1u)                                                                                     \
    STREAM(streamauthhash, std::string, "")                                                                            \
    STREAM(streampath, std::string, "")                                                                                \
    STREAM(streamrelayurl, std::string, "")                                                                            \
    STREAM(streambackupurl, std::string, "")                                                                           \
    STREAM(streammaxbitrate, int, 0)                                                                                   \
    STREAM(streammaxuser, unsigned, 0u)                                                                                \
    STREAM(streampassword, std::string, "")                                                                            \
    STREAM(streamadminpassword, std::string, "")                                                                       \
    STREAM(streampublicserver, std::string, "")                                                                        \
    STREAM(streamallowrelay, bool, true)                                                                               \
    STREAM(streamallowpublicrelay, bool, true)                                                                         \
    STREAM(streamriponly, bool, false)                                                                                 \
    STREAM(streamautodumptime, int, 30)                                                                                \
    STREAM(streamautodumpusers, bool, false)                                                                           \
    STREAM(streamlistenertime, unsigned, 0u)                                                                           \
    STREAM(streamsonghistory, int, 10)                                                                                 \
    STREAM(streamtesscipherkey, std::string, "")                                                                       \
    STREAM(streamintrofile, std::string, "")                                                                           \
    STREAM(streambackupfile, std::string, "")                                                                          \
    STREAM(streambanfile, std::string, "")                                                                             \
    STREAM(streamripfile, std::string, "")                                                                             \
    STREAM(streamw3clog, std::string, "")                                                                              \
    STREAM(streamhidestats, std::string, "")                                                                           \
    STREAM(streamredirecturl, std::string, "")                                                                         \
    STREAM(streammovedurl, std::string, "")                                                                            \
    STREAM(streamportlegacy, int, -1)                                                                                  \
    GLOBAL(requirestreamconfigs, bool, false)                                                                          \
    GLOBAL(flashpolicyfile, std::string, "crossdomain.xml")                                                            \
    GLOBAL(flashpolicyserverport, int, -1)                                                                             \
    GLOBAL(flashpolicyserverdebug, bool, false)                                                                        \
    GLOBAL(yptimeout, int, 30)                                                                                         \
    GLOBAL(ypaddr, std::string, CV_DEFAULT_DIRECTORY_HOST)                                                             \
    GLOBAL(ypport, int, 80)                                                                                            \
    ALIAS(yport, ypport)                                                                                               \
    GLOBAL(yppath, std::string, "/yp2")                                                                                \
    GLOBAL(ypdevkey, std::string, "")                                                                                  \
    GLOBAL(ypmaxretries, int, 10)                                                                                      \
    GLOBAL(ypreportinterval, int, 300)                                                                                 \
    GLOBAL(ypminreportinterval, int, 10)                                                                               \
    GLOBAL(publicserver, std::string, "default")                                                                       \
    GLOBAL(autoauthhash, int, 1)                                                                                       \
    GLOBAL(hidestats, std::string, "")                                                                                 \
    GLOBAL(maxbitrate, int, 0)                                                                                         \
    GLOBAL(maxuser, unsigned, 32u)                                                                                     \
    GLOBAL(listenertime, unsigned, 0u)                                                                                 \
    GLOBAL(autodumpusers, bool, false)                                                                                 \
    GLOBAL(srcip, std::string, "")                                                                                     \
    GLOBAL(destip, std::string, "")                                                                                    \
    ALIAS(dstip, destip)                                                                                               \
    GLOBAL(titleformat, std::string, "")                                                                               \
    GLOBAL(urlformat, std::string, "")                                                                                 \
    GLOBAL(disableicy, bool, false)                                                                                    \
    GLOBAL(banfile, std::string, "cv_serv.ban")                                                                        \
    GLOBAL(savebanlistonexit, bool, true)                                                                              \
    GLOBAL(ripfile, std::string, "cv_serv.rip")                                                                        \
    GLOBAL(saveriplistonexit, bool, true)                                                                              \
    GLOBAL(riponly, bool, false)                                                                                       \
    GLOBAL(webclientdebug, bool, false)                                                                                \
    GLOBAL(yp2debug, bool, false)                                                                                      \
    GLOBAL(corvalunesourcedebug, bool, false)                                                                          \
    GLOBAL(tess2sourcedebug, bool, false)                                                                              \
    GLOBAL(streamdatadebug, bool, false)                                                                               \
    GLOBAL(microserverdebug, bool, false)                                                                              \
    GLOBAL(httpstyledebug, bool, false)                                                                                \
    GLOBAL(corvalune1clientdebug, bool, false)                                                                         \
    GLOBAL(corvalune2clientdebug, bool, false)                                                                         \
    GLOBAL(relaydebug, bool, false)                                                                                    \
    GLOBAL(relaycorvalunedebug, bool, false)                                                                           \
    GLOBAL(relaytessdebug, bool, false)                                                                                \
    GLOBAL(statsdebug, bool, false)                                                                                    \
    GLOBAL(threadrunnerdebug, bool, false)                                                                             \
    GLOBAL(rtmpclientdebug, bool, false)                                                                               \
    GLOBAL(logclients, bool, true)                                                                                     \
    GLOBAL(songhistory, int, 10)                                                                                       \
    ALIAS(showlastsongs, songhistory)                                                                                  \
    GLOBAL(unique, std::string, "$")                                                                                   \
    GLOBAL(include, std::string, "")                                                                                   \
    GLOBAL(cpucount, int, 0)                                                                                           \
    GLOBAL(admincssfile, std::string, "v2")                                                                            \
    GLOBAL(faviconfile, std::string, "")                                                                               \
    GLOBAL(faviconmimetype, std::string, "image/x-icon")                                                               \
    GLOBAL(robotstxtfile, std::string, "")                                                                             \
    GLOBAL(redirecturl, std::string, "")

namespace optionTable {

// By-name changes of these are held back until the file is rewritten (log, screenlog).
bool defersByName(const std::string &name);

// Every registered name (aliases included) in registration order; 114 entries.
const std::vector<std::string> &registrationOrder();

// Every global option's name (no alias, no per-stream option) in registration order.
const std::vector<std::string> &globalOptionNames();

} // namespace optionTable
