#include "app.h"

int main(int argc, char** argv) {
    Tarvio::App app(argc, argv);
    return app.Run();
}
