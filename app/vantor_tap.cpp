/*
 * Program entry: hands the arguments to vantorMain and returns its exit status.
 */
#include "app/monitor.h"

int main(int argc, char** argv) {
  return vantorMain(argc, argv);
}
