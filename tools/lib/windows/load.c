/* load.exe QUORVEL_DLL CALLER_DLL SYMBOLS EXPECTED COUNT: loads quorvel.dll
   and caller.dll as a Windows R would load a package and one built against
   it, finds SYMBOLS (comma-separated) in quorvel.dll, and calls the
   plain-doubles function that quorvel_prepare_v1() returns, directly and
   through the header's lookup in caller.dll, on the inputs of EXPECTED and
   on COUNT random ones; then unloads both.

   EXPECTED has a line "beyond FLOOR CEILING", base R's bits below and above
   the cutoffs, then lines "INPUT BITS", each a check input and base R's bits
   for it on Linux, all as hexadecimal bits of doubles. Where exp does not
   matter (0, beyond the cutoffs, the infinities, NaN and NA) each result
   must have base R's bits; elsewhere those of R's formula t / (1 + t) with
   the exp this program links, which is the one quorvel.dll must link too.
   Exits 0 only if everything loads, is found, gives its bits and unloads. */
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*doubles_function)(const double*, double*, ptrdiff_t);
typedef doubles_function (*prepare_function)(void);
typedef int (*caller_function)(const double*, double*, ptrdiff_t);

/* Through a volatile pointer, so that the compiler cannot fold exp of a
   constant or use its own: the C runtime's exp, as the DLL's. */
static double (*volatile exp_of_run)(double) = exp;

static uint64_t bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

static double from_bits(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

/* Random inputs: half uniform on [-40, 40], across both cutoffs; half of
   magnitude 2^-60 to 2^5, either sign, where exp is close to 1. */
static uint64_t state = UINT64_C(0x5eed0f0a11b175);
static uint64_t splitmix64(void) {
    uint64_t z = (state += UINT64_C(0x9e3779b97f4a7c15));
    z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
    return z ^ (z >> 31);
}
static double random_input(int64_t i) {
    uint64_t r = splitmix64();
    if (i % 2 == 0) return -40 + 80 * ((double)(r >> 11) * 0x1p-53);
    double x = ldexp(1 + (double)(r >> 12) * 0x1p-52, (int)(r % 66) - 60);
    return (r >> 7) & 1 ? -x : x;
}

static FARPROC symbol(HMODULE dll, const char* dll_name, const char* name, int* failed) {
    FARPROC address = GetProcAddress(dll, name);
    if (address == NULL) {
        printf("load: %s has no symbol %s\n", dll_name, name);
        *failed = 1;
    }
    return address;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: load.exe QUORVEL_DLL CALLER_DLL SYMBOLS EXPECTED COUNT\n");
        return 2;
    }
    const char* quorvel_name = argv[1];
    const char* caller_name = argv[2];
    int failed = 0;

    FILE* file = fopen(argv[4], "r");
    unsigned long long floor_bits, ceiling_bits, in_bits, r_bits;
    if (file == NULL || fscanf(file, "beyond %llx %llx", &floor_bits, &ceiling_bits) != 2) {
        printf("load: cannot read %s\n", argv[4]);
        return 1;
    }
    int64_t checked = 0, allotted = 2048, count = strtoll(argv[5], NULL, 10);
    double* x = malloc(sizeof(double) * allotted);
    uint64_t* base_r = malloc(sizeof(uint64_t) * allotted);
    while (x != NULL && base_r != NULL && fscanf(file, "%llx %llx", &in_bits, &r_bits) == 2) {
        if (checked == allotted) {
            allotted *= 2;
            x = realloc(x, sizeof(double) * allotted);
            base_r = realloc(base_r, sizeof(uint64_t) * allotted);
            if (x == NULL || base_r == NULL) break;
        }
        x[checked] = from_bits(in_bits);
        base_r[checked++] = r_bits;
    }
    fclose(file);
    int64_t n = checked + count;
    x = x == NULL ? NULL : realloc(x, sizeof(double) * n);
    double* out = malloc(sizeof(double) * n);
    double* via_caller = malloc(sizeof(double) * n);
    if (x == NULL || base_r == NULL || out == NULL || via_caller == NULL || count < 0) {
        printf("load: no memory for %lld inputs\n", (long long)n);
        return 1;
    }
    for (int64_t i = checked; i < n; ++i) x[i] = random_input(i);

    /* Said first, so that a DLL that ends the process as it loads is named. */
    printf("load: loading %s and %s\n", quorvel_name, caller_name);
    fflush(stdout);
    HMODULE quorvel = LoadLibraryA(quorvel_name);
    if (quorvel == NULL) {
        printf("load: %s does not load (error %lu)\n", quorvel_name, GetLastError());
        return 1;
    }
    int found = 0, asked = 0;
    for (char* name = strtok(argv[3], ","); name != NULL; name = strtok(NULL, ",")) {
        ++asked;
        if (symbol(quorvel, quorvel_name, name, &failed) != NULL) ++found;
    }
    printf("load: %s loaded, with %d of the %d symbols asked for\n", quorvel_name, found, asked);
    prepare_function prepare =
        (prepare_function)symbol(quorvel, quorvel_name, "quorvel_prepare_v1", &failed);
    doubles_function direct = (doubles_function)symbol(
        quorvel, quorvel_name, "quorvel_logit_linkinv_doubles_v1", &failed);
    HMODULE caller = LoadLibraryA(caller_name);
    if (caller == NULL) {
        printf("load: %s does not load (error %lu)\n", caller_name, GetLastError());
        return 1;
    }
    caller_function through_header =
        (caller_function)symbol(caller, caller_name, "caller_plain_doubles", &failed);
    if (prepare == NULL || direct == NULL || through_header == NULL) return 1;
    printf("load: %s loaded\n", caller_name);
    doubles_function prepared = prepare();
    if (prepared != direct) {
        printf("load: quorvel_prepare_v1() returns another function\n");
        failed = 1;
    }

    prepared(x, out, n);
    if (through_header(x, via_caller, n) != 0) {
        printf("load: %s's lookup failed\n", caller_name);
        failed = 1;
    }
    int64_t wrong = 0, apart = 0, exp_dependent = 0, not_glibc = 0;
    for (int64_t i = 0; i < n; ++i) {
        double xi = x[i];
        uint64_t must;
        const char* what;
        if (xi == 0 || xi < -30 || xi > 30 || isnan(xi)) {
            must = i < checked ? base_r[i] : xi < 0 ? floor_bits : ceiling_bits;
            what = "base R's";
        } else {
            double t = exp_of_run(xi);
            must = bits(t / (1 + t));
            what = "the formula's with this exp";
            ++exp_dependent;
            if (i < checked && must != base_r[i]) ++not_glibc;
        }
        if (bits(out[i]) != must && ++wrong <= 10) {
            printf("load: %a (%016llx) gives %016llx, not %016llx, %s\n", xi,
                   (unsigned long long)bits(xi), (unsigned long long)bits(out[i]),
                   (unsigned long long)must, what);
        }
        if (bits(via_caller[i]) != bits(out[i])) ++apart;
    }
    printf("load: %lld check inputs and %lld random ones, %lld of them where exp matters"
           " (there, on %lld check inputs, this exp differs from base R's on Linux)\n",
           (long long)checked, (long long)count, (long long)exp_dependent, (long long)not_glibc);
    printf("load: %lld give other bits than they must, %lld others through %s\n",
           (long long)wrong, (long long)apart, caller_name);
    if (wrong != 0 || apart != 0 || checked == 0) failed = 1;
    fflush(stdout);

    if (!FreeLibrary(caller) || !FreeLibrary(quorvel)) {
        printf("load: FreeLibrary failed (error %lu)\n", GetLastError());
        failed = 1;
    } else if (GetModuleHandleA(quorvel_name) != NULL || GetModuleHandleA(caller_name) != NULL) {
        printf("load: still loaded after FreeLibrary\n");
        failed = 1;
    } else {
        printf("load: both unloaded\n");
    }
    fflush(stdout);
    return failed;
}
