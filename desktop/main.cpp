#include <cstdio>
#include <cstring>

#include "app.h"
#include "self_update.h"
#include "start_environment.h"

int main(int argc, char** argv) {
    // A trial run of a new version, before it is switched to: nothing is read or made.
    if (argc == 2 && std::strcmp(argv[1], Tarvio::SelfUpdate::VersionArgument) == 0) {
        std::printf("%s\n", TARVIO_VERSION);
        return 0;
    }
    if (!Tarvio::PrepareEnvironment(argc, argv)) return 1;
    Tarvio::App app(argc, argv);
    return app.Run();
}
