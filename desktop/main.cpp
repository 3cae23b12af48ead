#include "app.h"
#include "start_environment.h"
#include "startup_hook.h"

int main(int argc, char** argv) {
    if (!Tarvio::PrepareEnvironment()) return 1;
    // The self-updater may apply an update and replace the process here.
    Tarvio::RunStartupHook(argc, argv);
    Tarvio::App app(argc, argv);
    return app.Run();
}
