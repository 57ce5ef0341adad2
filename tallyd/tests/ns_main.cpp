// tallyd tests: the main() of the namespace test programs.
#include "ns_harness.h"

int main(int argc, char** argv)
{
    return ns::main(argc, argv);
}
