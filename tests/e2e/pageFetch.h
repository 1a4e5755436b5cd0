// Fetching pages from the real binary and reading them the way a client would: the head and body of an answer,
// the body unpacked when it came compressed, and documents parsed by Python's own XML and JSON parsers into flat
// "path=value" lines. Every wait is bounded.
#pragma once

#include "e2eServer.h"

#include <cstdio>
#include <map>
#include <string>
#include <zlib.h>

namespace e2e {

// Everything the server sends for one request until it closes.
inline std::string fetch(int port, const std::string &requestLine, const std::string &headers = "") {
    clientConnection c(port);
    if (!c.send(requestLine + "\r\n" + headers + "\r\n"))
        return "";
    return c.readToClose();
}

struct httpAnswer {
    std::string head; // status line and header lines, without the blank line
    std::string body;
    // Whether one header line reads exactly so.
    bool hasHeader(const std::string &line) const {
        return (head + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

inline httpAnswer splitAnswer(const std::string &text) {
    httpAnswer a;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        a.head = text;
        return a;
    }
    a.head = text.substr(0, end);
    a.body = text.substr(end + 4);
    return a;
}

// The gzip member unpacked; "" when it is not gzip.
inline std::string gunzip(const std::string &packed) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return "";
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    char buf[16384];
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof(buf);
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    inflateEnd(&z);
    return r == Z_STREAM_END ? out : "";
}

// Runs /usr/bin/python3 on a script with the document as standard input; its standard output.
inline std::string runPython(const scratchDir &dir, const std::string &script, const std::string &input) {
    dir.write("doc.in", input);
    dir.write("script.py", script);
    const std::string command = "/usr/bin/python3 " + dir.file("script.py") + " < " + dir.file("doc.in") + " 2>&1";
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// path -> value of every leaf; XML elements by tag (an "id" attribute as [id]), JSON members by key and array
// items by index, repeated XML siblings without such an attribute as [0], [1], ...; JSON values carry their type: "n:"
// number, "s:" string. A document a parser rejects gives
// {"error": the parser's complaint}.
inline std::map<std::string, std::string> parsedFields(const scratchDir &dir, const std::string &kind,
                                                       const std::string &doc) {
    const std::string script = R"PY(
import sys, json
import xml.etree.ElementTree as ET
kind = sys.argv[1] if len(sys.argv) > 1 else ')PY" +
                               kind + R"PY('
data = sys.stdin.buffer.read()
out = []
def walk_xml(e, path, index=''):
    p = path + '/' + e.tag + index + ('[' + e.get('id') + ']' if e.get('id') is not None else '') + \
        ('[' + e.get('seq') + ']' if e.get('seq') is not None else '')
    kids = list(e)
    if not kids:
        out.append((p, e.text or ''))
    seen = {}
    for k in kids:
        repeated = sum(1 for x in kids if x.tag == k.tag) > 1 and k.get('id') is None and k.get('seq') is None
        n = seen.get(k.tag, 0)
        seen[k.tag] = n + 1
        walk_xml(k, p, '[' + str(n) + ']' if repeated else '')
def walk_json(v, path):
    if isinstance(v, dict):
        for k in v: walk_json(v[k], path + '/' + k)
    elif isinstance(v, list):
        out.append((path + '#', 'n:' + str(len(v))))
        for i, x in enumerate(v): walk_json(x, path + '/' + str(i))
    elif isinstance(v, bool) or v is None:
        out.append((path, 'o:' + str(v)))
    elif isinstance(v, (int, float)):
        out.append((path, 'n:' + str(v)))
    else:
        out.append((path, 's:' + v))
try:
    if kind == 'xml':
        walk_xml(ET.fromstring(data), '')
    else:
        walk_json(json.loads(data.decode('utf-8')), '')
except Exception as ex:
    out = [('error', str(ex))]
for k, v in out:
    sys.stdout.write(k + '=' + v.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r') + '\n')
)PY";
    std::map<std::string, std::string> fields;
    const std::string text = runPython(dir, script, doc);
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(from, end - from);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty())
            fields["error"] += line;
        from = end + 1;
    }
    return fields;
}

} // namespace e2e
