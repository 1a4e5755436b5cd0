// Test-side JSON reading through a real parser (Python's json module): a document becomes its leaves in document
// order, each as a path ("a.b[0].c") and its value as compact JSON ("\"text\"", "12"), so tests compare fields
// without a JSON library of their own.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace jsonReader {

struct leaves {
    bool ok = false; // the text parsed as one JSON document
    std::vector<std::pair<std::string, std::string>> items;
    // The value at path, or "(missing)".
    std::string at(const std::string &path) const {
        for (const auto &i : items)
            if (i.first == path)
                return i.second;
        return "(missing)";
    }
    bool has(const std::string &path) const { return at(path) != "(missing)"; }
    // The member names directly below path ("" for the root object), in order.
    std::vector<std::string> keysBelow(const std::string &path) const {
        std::vector<std::string> keys;
        const std::string prefix = path.empty() ? "" : path + ".";
        for (const auto &i : items) {
            if (i.first.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::string rest = i.first.substr(prefix.size());
            rest = rest.substr(0, rest.find_first_of(".["));
            if (keys.empty() || keys.back() != rest)
                keys.push_back(rest);
        }
        return keys;
    }
};

inline leaves parse(const std::string &json) {
    leaves out;
    char name[] = "/tmp/cvjsonXXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return out;
    ::close(fd);
    std::ofstream(name, std::ios::binary) << json;
    const std::string script = "import json,sys\n"
                               "def walk(p,v):\n"
                               "  if isinstance(v,dict):\n"
                               "    if not v: print(p+'\\t{}')\n"
                               "    for k,x in v.items(): walk(p+'.'+k if p else k,x)\n"
                               "  elif isinstance(v,list):\n"
                               "    if not v: print(p+'\\t[]')\n"
                               "    for i,x in enumerate(v): walk('%s[%d]'%(p,i),x)\n"
                               "  else: print(p+'\\t'+json.dumps(v,ensure_ascii=False))\n"
                               "walk('',json.load(open(sys.argv[1],encoding='utf-8')))\n";
    const std::string command = "python3 -c \"$CV_JSON_SCRIPT\" " + std::string(name) + " 2>/dev/null";
    ::setenv("CV_JSON_SCRIPT", script.c_str(), 1);
    FILE *p = ::popen(command.c_str(), "r");
    std::string text;
    if (p) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            text.append(buf, n);
        out.ok = ::pclose(p) == 0;
    }
    std::remove(name);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out.items.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
}

} // namespace jsonReader
