/* mex.h - the host operations the modules use, declared for the host-free build.
 *
 * The modules include "mex.h" and the build picks the header: GNU Octave's own
 * for the loadable modules, this one for the harness (common/harness.cpp), which
 * implements every operation below in plain C++ so that gateways and cores run
 * under GoogleTest without a host.
 *
 * Sizes are the 32-bit int of the module contract. Octave's are 64-bit, so gateway
 * code never assumes a width: it converts through common/mexsize.h.
 */
#ifndef KEYSIFT_HOST_MEX_H
#define KEYSIFT_HOST_MEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef int mwSize;
typedef int mwIndex;
/* One element of a character array: 16 bits here, as the harness stores them (other
 * hosts use 8). */
typedef uint16_t mxChar;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxLOGICAL_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxVOID_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
  mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Array inspection. */
mwSize mxGetM(const mxArray *a);
mwSize mxGetN(const mxArray *a);
mwSize mxGetNumberOfDimensions(const mxArray *a);
const mwSize *mxGetDimensions(const mxArray *a);
int mxIsDouble(const mxArray *a);
int mxIsComplex(const mxArray *a);
int mxIsChar(const mxArray *a);
int mxIsNumeric(const mxArray *a);
int mxIsSparse(const mxArray *a);
mxClassID mxGetClassID(const mxArray *a);
double *mxGetPr(const mxArray *a);
void *mxGetData(const mxArray *a);
double mxGetInf(void);
/* Copies the whole character array, NUL-terminated, or nothing at all (result 1)
 * when buflen cannot hold it, as GNU Octave does; read longer names through
 * mxGetChars. */
int mxGetString(const mxArray *a, char *buf, mwSize buflen);
/* The elements of a character array, in place; null for any other class. */
mxChar *mxGetChars(const mxArray *a);

/* Array creation. */
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
/* A zero-filled numeric array of class cls (not logical or char). */
mxArray *mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag);
mxArray *mxCreateNumericArray(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity flag);
mxArray *mxDuplicateArray(const mxArray *a);
void mxDestroyArray(mxArray *a);

/* Memory: blocks belong to the current call and are reclaimed at an error. */
void *mxMalloc(size_t n);
void *mxCalloc(size_t n, size_t size);
void *mxRealloc(void *ptr, size_t n);
void mxFree(void *ptr);

/* Reporting. mexErrMsgTxt and mexErrMsgIdAndTxt end the call and do not return;
 * the second also gives the error an identifier (keysift:FUNCTION:WHAT, which a
 * program reads back from the host) and takes a printf format. mexWarnMsgIdAndTxt
 * reports a warning with an identifier and returns. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void mexErrMsgTxt(const char *msg);
#if defined(__GNUC__)
__attribute__((noreturn, format(printf, 2, 3)))
#endif
void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...);
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void mexWarnMsgIdAndTxt(const char *id, const char *fmt, ...);
int mexPrintf(const char *fmt, ...);

/* The module entry point. */
void mexFunction(int nout, mxArray *out[], int nin, const mxArray *in[]);

#ifdef __cplusplus
}
#endif

#endif
