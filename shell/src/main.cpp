/*
 * Hands all control to bv::app::run and exits with 0 once it returns.
 */
#include "app/run.hpp"

int main() {
  bv::app::run();
  return 0;
}
