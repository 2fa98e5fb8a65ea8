/* For the self-test: an exp of quorvel.dll's own, not the C runtime's that
   load.exe takes, which the check of exp's origin must refuse. */
#include <math.h>

double exp(double x) { return expm1(x) + 1; }
