// cdready: checks that a path on a CD is ready for Windows programs under Wine.
#include "cdready.h"

int main(int argc, char** argv)
{
    return cdready_main(argc, argv);
}
