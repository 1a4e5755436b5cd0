#pragma once

// The one blocking name look-up of the ban and reserved-IP lists (and of a reload's own host name). Callers look a text
// up before they take a list's lock or its file lock, so that a slow name server holds up only the thread that asked.
// The asker stops waiting once the server stops, so a reload or an edit never holds up the shutdown; the look-up itself
// runs on a detached thread that owns what it writes, so it may outlive its asker (and the process's static state)
// harmlessly. Thread-safety: no state but the look-up function, an atomic pointer; safe on any thread.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace addressLookup {

// A list text (a dotted IPv4 address or a host name) with the answer of its look-up.
struct lookedUp {
    std::string text;
    std::string resolved;           // dotted address a host name resolved to; empty for a dotted text or no answer
    uint32_t address = 0xFFFFFFFFu; // network byte order, inet_addr style; 255.255.255.255 when neither
};

// What lookUp throws once the kill flag is set: "[MAIN] Name look-up of `" + name + "' given up as the server stops".
struct givenUp : std::runtime_error {
    explicit givenUp(const std::string &name);
};

// A dotted text as it is, without a look-up; an empty text as no address; else the name looked up (it blocks until
// the answer, or throws givenUp within a tenth of a second of the kill flag's setting).
lookedUp lookUp(const std::string &text);

// A text that is not looked up (for the steps that compare texts only).
lookedUp asGiven(const std::string &text);

// The other text a remove tries when the given one matched nothing: the address a name resolved to, or the usual
// form of a dotted text written otherwise ("10.1" is 10.0.0.1); empty when there is none.
std::string otherForm(const lookedUp &answer);

// Dotted address of the first IPv4 result for host, or empty.
using lookupFunction = std::string (*)(const std::string &host);

// Replaces the blocking look-up (tests hold it on purpose); null restores the system's.
void setLookupFunction(lookupFunction lookup);

} // namespace addressLookup
