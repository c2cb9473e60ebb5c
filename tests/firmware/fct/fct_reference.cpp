// The transform exactly as its steps are defined: reorder and pre-shift,
// six butterfly stages with 8-bit cosine factors, recursive
// post-subtraction. Every shift is arithmetic and truncating.
#include "fct_reference.h"

#include "cos.h"

namespace {

constexpr int32_t N = 64;        // block length
constexpr int32_t M = 6;         // butterfly stages, log2(N)
constexpr int32_t COS_PREC = 7;  // fraction bits of the factors
constexpr int32_t DATA_PREC = 2; // input pre-shift, gives the headroom

int32_t temp[N];

uint32_t bit_reserve_f(uint32_t ip)
{
    uint32_t reversed = 0;
    for (int32_t i = 0; i < M; ++i) {
        reversed |= ((ip >> i) & 1u) << (M - 1 - i);
    }
    return reversed;
}

void pre_align_f(const int32_t* x)
{
    // The input is consumed completely here, so x may be the output array.
    int32_t work[N];
    for (int32_t i = 0; i < N / 2; ++i) {
        work[i] = x[2 * i] >> DATA_PREC;
        work[N - 1 - i] = x[2 * i + 1] >> DATA_PREC;
    }
    for (int32_t i = 0; i < N; ++i) {
        temp[i] = work[bit_reserve_f(static_cast<uint32_t>(i))];
    }
}

void P_FCT_f(void)
{
    int32_t Bs = N;
    int32_t bB = 1;
    int32_t bls = 1;
    int32_t p = 0;
    for (int32_t k = 0; k < M; ++k) {
        Bs /= 2;
        bls *= 2;
        int32_t ble = 0;
        for (int32_t j = 0; j < Bs; ++j) {
            const int32_t c = ct[p];
            ++p;
            for (int32_t l = ble; l < ble + bB; ++l) {
                const int32_t a = temp[l];
                temp[l] = temp[l] + temp[l + bB];
                temp[l + bB] = (c * (a - temp[l + bB])) >> COS_PREC;
            }
            ble += bls;
        }
        bB *= 2;
    }
}

void post_add_f(int32_t* y)
{
    int32_t s = N;
    int32_t loops = 1;
    for (int32_t k = 1; k < M; ++k) {
        s /= 2;
        const int32_t ep = s / 2;
        loops *= 2;
        for (int32_t j = 0; j < s / 2; ++j) {
            int32_t l = ep + j;
            for (int32_t i = 0; i < loops - 1; ++i) {
                temp[l + s] = temp[l + s] - temp[l];
                l += s;
            }
        }
    }
    y[0] = temp[0];
    for (int32_t j = 1; j < N; ++j) {
        y[j] = temp[j] >> 1;
    }
}

} // namespace

void fct_reference(const int32_t* x, int32_t* y)
{
    pre_align_f(x);
    P_FCT_f();
    post_add_f(y);
}
