#!/bin/sh
# Fails when an include runs upward through the layers, headers include each other (directly or through others), or
# the files of an engine folder whose engines create each other (source/), each .h/.cpp pair counted as one node,
# include each other in a circle: such engines create each other through registered factories instead.
# Layers, bottom up (those of one rank sit side by side and may not include each other):
#   util, runtime, config, net | access | unreached, stream, directory, source, listener, admin,
#   frame (the program's top).
# Usage: check-layers.sh SRC_DIR
set -e
src=${1:-src}
cd "$src"
find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort | while read -r f; do
    sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
        printf '%s %s\n' "$f" "$inc"
    done
done | awk '
function layer(path) {
    if (path ~ /^main\.cpp$/) return "main";
    split(path, p, "/");
    return p[1];
}
function stem(path) { sub(/\.(h|cpp)$/, "", path); return path; }
function dir(path) { if (!sub(/\/[^\/]*$/, "", path)) return "."; return path; }
BEGIN {
    rank["util"] = 0; rank["runtime"] = 1; rank["config"] = 2;
    rank["net"] = 3; rank["access"] = 3; rank["unreached"] = 3;
    rank["stream"] = 4; rank["directory"] = 5; rank["source"] = 6; rank["listener"] = 7; rank["admin"] = 8;
    rank["frame"] = 9; rank["main"] = 10;
    pairChecked["source"] = 1;
    bad = 0;
}
{
    from = layer($1); to = layer($2);
    if (!(from in rank) || !(to in rank)) { printf "unknown layer: %s includes %s\n", $1, $2; bad = 1; next }
    if (from != to && (rank[to] >= rank[from] || to == "unreached" || (from == "unreached" && rank[to] > 2))) {
        printf "upward include: %s includes %s\n", $1, $2; bad = 1;
    }
    if ($1 ~ /\.h$/) { n = ++deg[$1]; out[$1, n] = $2 }
    # A pair-node edge: a file of a checked folder includes the header of another pair of the same folder.
    a = stem($1); b = stem($2);
    if ((dir(a) in pairChecked) && dir(a) == dir(b) && a != b && !((a, b) in pairEdge)) {
        pairEdge[a, b] = 1; m = ++pdeg[a]; pout[a, m] = b;
    }
}
# Depth-first search over header-to-header includes; a header met again on the current path closes a circle.
function visit(h,    i) {
    if (state[h] == 1) { printf "include circle through %s\n", h; bad = 1; return }
    if (state[h] == 2) return;
    state[h] = 1;
    for (i = 1; i <= deg[h]; i++) visit(out[h, i]);
    state[h] = 2;
}
# The same search over pair-nodes; the path is kept so that the circle can be named.
function visitPair(node,    i, j, text) {
    if (pstate[node] == 1) {
        for (j = depth; trail[j] != node; j--);
        text = trail[j];
        for (j++; j <= depth; j++) text = text " -> " trail[j];
        printf "pair include circle: %s -> %s\n", text, node;
        bad = 1;
        return;
    }
    if (pstate[node] == 2) return;
    pstate[node] = 1;
    trail[++depth] = node;
    for (i = 1; i <= pdeg[node]; i++) visitPair(pout[node, i]);
    depth--;
    pstate[node] = 2;
}
END {
    for (h in deg) visit(h);
    for (node in pdeg) visitPair(node);
    exit bad;
}'
