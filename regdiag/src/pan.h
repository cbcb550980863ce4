// The one numerical routine of the module, in R's .Fortran calling convention:
// every argument by address, symbol with a trailing underscore.
#pragma once

extern "C" __attribute__((visibility("default"))) void pan_(const double *values,
                                                            const int *weight_count,
                                                            const double *threshold,
                                                            const int *node_count, double *result);
