#include <cstdio>

// Stand-in entry until the command verbs and the service frame exist.
int main() {
    std::puts("cv_dazo2: this build cannot run a server yet.");
    return 0;
}
