#include "app.h"
#include "start_environment.h"

int main(int argc, char** argv) {
    if (!Tarvio::PrepareEnvironment(argc, argv)) return 1;
    Tarvio::App app(argc, argv);
    return app.Run();
}
