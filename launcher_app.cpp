#include "views/app_context.h"
#include "views/startup.h"

int main(int argc, char* argv[]) {
    velmora::app_context() = velmora::default_app_context();
    return velmora::run_launcher(argc, argv);
}
