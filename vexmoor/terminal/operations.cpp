#include "vexmoor/terminal/operations.hpp"
