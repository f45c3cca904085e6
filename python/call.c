/* layernorm_cuda._call: the work of one layer_norm_bias call, from the Python arguments to the
 * library's launch. It reads each array from DLPack or the CUDA array interface, refuses whatever
 * the library cannot take (a TypeError or ValueError whose message starts with the argument's
 * name, before any runtime or library call), checks with the runtime that the arrays are device
 * memory of the current device, orders the launch after the producers' pending work and launches.
 *
 * Producers are not trusted: every field is checked for its type and C range before it is used,
 * and a DLPack tensor is read only as far as the argument's expected number of dimensions.
 *
 * The library and the runtime are the ones that layernorm_cuda._library loaded: bind() receives
 * their entry points, and the _Library object, which makes the CudaError of a nonzero status.
 * Only the limited API is used, so one build serves every CPython from 3.8 on.
 */
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlpack/dlpack.h>
#include <stdint.h>

#include <cuda_runtime_api.h>

#include "layernorm_cuda.h"

enum {
  ALIGNMENT = 16, /* every kernel moves 8 bf16 values as one 16-byte access */
  GROUP = 8,
  ELEMENT_BYTES = 2,
  ARGUMENTS = 4,
};
/* The legacy default stream's handle, which both protocols also use as its code (0 is not one). */
static const uint64_t LEGACY_STREAM = 1;

/* ---- the library and the runtime, as layernorm_cuda._library loaded them ---------------------- */

static struct {
  PyObject *library; /* the _Library object: its error() and launch_error() make a CudaError */
  typeof(&tovrane_layernorm_bias_cuda) layernorm;
  typeof(&cudaGetDevice) get_device;
  typeof(&cudaPointerGetAttributes) pointer_attributes;
  typeof(&cudaEventCreateWithFlags) event_create;
  typeof(&cudaEventRecord) event_record;
  typeof(&cudaStreamWaitEvent) stream_wait_event;
  typeof(&cudaEventDestroy) event_destroy;
  typeof(&cudaStreamGetCaptureInfo) capture_info;
} bound;

/* Names looked up on every call, made once. */
static PyObject *s_dlpack, *s_dlpack_device, *s_cuda_array_interface, *s_cuda_stream_method, *s_cuda_stream,
    *s_ptr, *s_version, *s_typestr, *s_descr, *s_mask, *s_data, *s_shape, *s_strides, *s_stream, *s_max_version,
    *s_name, *s_copy, *s_quoted_copy, *s_quoted_max_version, *max_version, *empty_tuple, *real_type;

/* The interpreter's attribute lookup that reports a missing attribute without making an
 * AttributeError (PyObject_GetOptionalAttr from 3.13, _PyObject_LookupAttr before, with the same
 * contract), as layernorm_cuda._library finds it, or NULL. The limited API of 3.8 has neither,
 * and raising and clearing an AttributeError for every array that has no __dlpack__ costs more
 * than the rest of the call. */
static int (*lookup_optional)(PyObject *, PyObject *, PyObject **);

/* ---- errors --------------------------------------------------------------------------------- */

/* obj.name, or NULL with no exception pending where obj has no such attribute. As with hasattr(),
 * only an AttributeError means absent: anything else the lookup raises stays pending. */
static PyObject *optional_attribute(PyObject *obj, PyObject *name) {
  PyObject *value;
  if (lookup_optional != NULL) {
    lookup_optional(obj, name, &value);
    return value;
  }
  value = PyObject_GetAttr(obj, name);
  if (value == NULL && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return value;
}

/* type(value).__name__, a new reference. */
static PyObject *type_name(PyObject *value) {
  return PyObject_GetAttr((PyObject *)Py_TYPE(value), s_name);
}

/* Whether the pending exception must reach the caller as it is: one that is not an Exception
 * (KeyboardInterrupt, SystemExit, GeneratorExit), or a MemoryError. */
static int passes_through(void) {
  PyObject *type = PyErr_Occurred();
  return type != NULL && (!PyErr_GivenExceptionMatches(type, PyExc_Exception) ||
                          PyErr_GivenExceptionMatches(type, PyExc_MemoryError));
}

/* The exception a producer raised while exporting, replaced by this package's TypeError or
 * ValueError naming the argument, with the producer's as its cause; passes_through() ones stay. */
static int producer_error(const char *name, const char *method) {
  if (passes_through()) return -1;
  PyObject *type, *error, *traceback;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  if (traceback != NULL) PyException_SetTraceback(error, traceback);
  PyObject *kind = PyErr_GivenExceptionMatches(type, PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
  PyObject *what = type_name(error);
  PyObject *message = what ? PyUnicode_FromFormat("%s: %s raised %U: %S", name, method, what, error) : NULL;
  PyObject *ours = message ? PyObject_CallFunctionObjArgs(kind, message, NULL) : NULL;
  if (ours != NULL) {
    Py_INCREF(error);
    PyException_SetCause(ours, error); /* steals both references */
    PyException_SetContext(ours, error);
    PyErr_SetObject(kind, ours);
  } else {
    Py_XDECREF(error);
  }
  Py_XDECREF(ours);
  Py_XDECREF(message);
  Py_XDECREF(what);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return -1;
}

/* Raises the CudaError that `maker` (a method of the _Library object) makes of a nonzero status. */
static int cuda_error(const char *maker, cudaError_t status, const char *what) {
  PyObject *error = what ? PyObject_CallMethod(bound.library, maker, "is", (int)status, what)
                         : PyObject_CallMethod(bound.library, maker, "i", (int)status);
  if (error != NULL) {
    PyErr_SetObject((PyObject *)Py_TYPE(error), error);
    Py_DECREF(error);
  }
  return -1;
}

static int runtime_error(cudaError_t status, const char *what) {
  return cuda_error("error", status, what);
}

/* ---- integers of C range -------------------------------------------------------------------- */

/* `value` as an int (numpy integers too, bool not), a new reference, or a TypeError. */
static PyObject *as_index(const char *name, const char *what, PyObject *value) {
  if (PyLong_CheckExact(value)) {
    Py_INCREF(value);
    return value;
  }
  PyObject *index = PyBool_Check(value) ? NULL : PyNumber_Index(value);
  if (index == NULL && !passes_through()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: %s must be an integer, got %R", name, what, value);
  }
  return index;
}

static int outside(const char *name, const char *what, PyObject *index, const char *range) {
  PyErr_Format(PyExc_ValueError, "%s: %s %S is outside %s", name, what, index, range);
  return -1;
}

static int as_int64(const char *name, const char *what, PyObject *value, int64_t low, int64_t high,
                    int64_t *result) {
  PyObject *index = as_index(name, what, value);
  if (index == NULL) return -1;
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  int status = 0;
  if (overflow || v < low || v > high) {
    char range[64];
    PyOS_snprintf(range, sizeof range, "[%lld, %lld]", (long long)low, (long long)high);
    status = outside(name, what, index, range);
  }
  *result = v;
  Py_DECREF(index);
  return status;
}

static int as_uint64(const char *name, const char *what, PyObject *value, uint64_t *result) {
  PyObject *index = as_index(name, what, value);
  if (index == NULL) return -1;
  unsigned long long v = PyLong_AsUnsignedLongLong(index); /* OverflowError below 0 and past 2^64 - 1 */
  int status = 0;
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    status = outside(name, what, index, "[0, 18446744073709551615]");
  }
  *result = v;
  Py_DECREF(index);
  return status;
}

/* ---- the scalar arguments ------------------------------------------------------------------- */

/* The cudaStream_t of a stream argument: None (the legacy default stream), an integer handle, or
 * an object that carries one by the cuda.core, PyTorch or CuPy convention. */
static int stream_handle(PyObject *stream, uint64_t *handle) {
  if (stream == Py_None) {
    *handle = 0;
    return 0;
  }
  PyObject *value;
  if (PyLong_CheckExact(stream) || (PyIndex_Check(stream) && !PyBool_Check(stream))) {
    Py_INCREF(stream);
    value = stream;
  } else if ((value = optional_attribute(stream, s_cuda_stream_method)) != NULL) {
    PyObject *pair = PyObject_CallObject(value, NULL);
    Py_DECREF(value);
    if (pair == NULL) return producer_error("stream", "__cuda_stream__()");
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
      PyErr_Format(PyExc_TypeError, "stream: __cuda_stream__() returned %R, not a (version, handle) pair", pair);
      Py_DECREF(pair);
      return -1;
    }
    value = PyTuple_GetItem(pair, 1);
    Py_INCREF(value);
    Py_DECREF(pair);
  } else if (PyErr_Occurred()) {
    return -1; /* looking up __cuda_stream__ raised */
  } else if ((value = optional_attribute(stream, s_cuda_stream)) == NULL && !PyErr_Occurred() &&
             (value = optional_attribute(stream, s_ptr)) == NULL && !PyErr_Occurred()) {
    PyObject *type = type_name(stream);
    if (type != NULL) {
      PyErr_Format(PyExc_TypeError, "stream: expected None, an integer cudaStream_t or a stream object "
                   "(__cuda_stream__, .cuda_stream or .ptr), got %U", type);
      Py_DECREF(type);
    }
    return -1;
  }
  if (value == NULL) return -1;
  int status = as_uint64("stream", "cudaStream_t", value, handle);
  Py_DECREF(value);
  return status;
}

/* eps: any real number but bool, rounded to a double as float() does. */
static int real_number(PyObject *eps, double *result) {
  if (!PyFloat_CheckExact(eps)) {
    int real = PyBool_Check(eps) ? 0 : PyObject_IsInstance(eps, real_type);
    if (real < 0) return -1;
    if (!real) {
      PyErr_Format(PyExc_TypeError, "eps: expected a real number, got %R", eps);
      return -1;
    }
  }
  *result = PyFloat_AsDouble(eps);
  return *result == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* reload_x: a bool, or an integer of 64 bits taken as a truth value. */
static int flag(PyObject *reload_x, int *result) {
  if (PyBool_Check(reload_x)) {
    *result = reload_x == Py_True;
    return 0;
  }
  int64_t v;
  if (as_int64("reload_x", "flag", reload_x, INT64_MIN, INT64_MAX, &v) < 0) return -1;
  *result = v != 0;
  return 0;
}

/* ---- one array argument --------------------------------------------------------------------- */

typedef struct {
  const char *name;
  int ndim;                       /* what the argument must have: 2 for out and x, 1 for weight and bias */
  int written;                    /* out, which the kernel writes */
  uint64_t address;               /* the data plus any offset */
  int64_t shape[2];
  int has_strides;                /* none: C-contiguous */
  int64_t strides[2];             /* in elements */
  int read_only;
  int has_device;                 /* DLPack says which device an array is on; the array interface does not */
  int32_t device_id;
  int managed;                    /* DLPack's managed memory, which every device reaches */
  int has_producer_stream;        /* the array interface's stream of the producer's pending work */
  uint64_t producer_stream;
  uint64_t nbytes;
  DLManagedTensorVersioned *versioned; /* the DLPack tensor this call owns until it is released */
  DLManagedTensor *legacy;
} Array;

/* "(a, b)" or "(a,)", as Python prints a shape. */
static PyObject *shape_text(const int64_t *extents, int n) {
  return n == 1 ? PyUnicode_FromFormat("(%lld,)", (long long)extents[0])
                : PyUnicode_FromFormat("(%lld, %lld)", (long long)extents[0], (long long)extents[1]);
}

static int wrong_dimensions(const Array *a, PyObject *got) {
  if (got != NULL) {
    PyErr_Format(PyExc_ValueError, "%s: expected %s, got %U", a->name,
                 a->ndim == 2 ? "a matrix (rows x cols)" : "a vector (cols)", got);
    Py_DECREF(got);
  }
  return -1;
}

/* The bytes the array spans from its address; below 2^127, as each extent is below 2^63. */
static unsigned __int128 span(const Array *a) {
  unsigned __int128 elements = (uint64_t)a->shape[0];
  if (a->ndim == 2) elements *= (uint64_t)a->shape[1];
  return ELEMENT_BYTES * elements;
}

/* Refuses an array that cannot be memory: a NULL pointer with data, or an end past 2^64. */
static int checked_span(Array *a, uint64_t data) {
  unsigned __int128 nbytes = span(a);
  if (nbytes != 0 && data == 0) {
    PyObject *shape = shape_text(a->shape, a->ndim);
    if (shape != NULL) {
      PyErr_Format(PyExc_ValueError, "%s: the data pointer is NULL for an array of shape %U", a->name, shape);
      Py_DECREF(shape);
    }
    return -1;
  }
  if (a->address + nbytes > (unsigned __int128)1 << 64) {
    PyObject *shape = shape_text(a->shape, a->ndim);
    if (shape != NULL) {
      PyErr_Format(PyExc_ValueError, "%s: an array of shape %U at %p runs past the end of the address space",
                   a->name, shape, (void *)(uintptr_t)a->address);
      Py_DECREF(shape);
    }
    return -1;
  }
  a->nbytes = (uint64_t)nbytes;
  return 0;
}

/* ---- DLPack --------------------------------------------------------------------------------- */

/* The tensor's fields, checked, into `a`. The tensor is this call's already: `a` owns it. */
static int read_tensor(Array *a, const DLTensor *t, int32_t device_type, int32_t device_id) {
  if (t->dtype.code != kDLBfloat || t->dtype.bits != 16 || t->dtype.lanes != 1) {
    PyErr_Format(PyExc_TypeError, "%s: expected bfloat16 (DLPack dtype code %d, 16 bits, 1 lane), got code %d, "
                 "%d bits, %d lanes", a->name, (int)kDLBfloat, t->dtype.code, t->dtype.bits, t->dtype.lanes);
    return -1;
  }
  if ((int32_t)t->device.device_type != device_type || t->device.device_id != device_id) {
    PyErr_Format(PyExc_ValueError, "%s: the DLPack tensor is on device (%d, %d), but __dlpack_device__() said "
                 "(%d, %d)", a->name, (int)t->device.device_type, (int)t->device.device_id, (int)device_type,
                 (int)device_id);
    return -1;
  }
  if (t->ndim != a->ndim) return wrong_dimensions(a, PyUnicode_FromFormat("%d dimensions", (int)t->ndim));
  if (t->shape == NULL) {
    PyErr_Format(PyExc_ValueError, "%s: the DLPack shape is NULL for %d dimensions", a->name, (int)t->ndim);
    return -1;
  }
  for (int d = 0; d < a->ndim; ++d) a->shape[d] = t->shape[d];
  for (int d = 0; d < a->ndim; ++d) {
    if (a->shape[d] < 0) {
      PyObject *shape = shape_text(a->shape, a->ndim);
      if (shape != NULL) {
        PyErr_Format(PyExc_ValueError, "%s: negative extent in shape %U", a->name, shape);
        Py_DECREF(shape);
      }
      return -1;
    }
  }
  a->has_strides = t->strides != NULL;
  for (int d = 0; a->has_strides && d < a->ndim; ++d) a->strides[d] = t->strides[d];
  uint64_t data = (uint64_t)(uintptr_t)t->data;
  if ((unsigned __int128)data + t->byte_offset > UINT64_MAX) {
    PyErr_Format(PyExc_ValueError, "%s: DLPack data %p plus byte_offset %llu wraps past 2^64", a->name, t->data,
                 (unsigned long long)t->byte_offset);
    return -1;
  }
  a->address = data + t->byte_offset;
  a->managed = device_type == kDLCUDAManaged;
  a->has_device = !a->managed;
  a->device_id = device_id;
  return checked_span(a, data);
}

/* Takes the tensor out of a capsule that __dlpack__() returned: renamed as used, it is this
 * call's to delete. A versioned tensor of another major version is left to its producer, whose
 * capsule destructor frees it. */
static int take_tensor(Array *a, PyObject *capsule, int32_t device_type, int32_t device_id) {
  if (PyCapsule_IsValid(capsule, "dltensor_versioned")) {
    DLManagedTensorVersioned *m = PyCapsule_GetPointer(capsule, "dltensor_versioned");
    if (m->version.major != DLPACK_MAJOR_VERSION) {
      PyErr_Format(PyExc_TypeError, "%s: DLPack %u.%u tensor, expected major version %d", a->name,
                   (unsigned)m->version.major, (unsigned)m->version.minor, DLPACK_MAJOR_VERSION);
      return -1;
    }
    if (PyCapsule_SetName(capsule, "used_dltensor_versioned") < 0) return -1;
    a->versioned = m;
    a->read_only = (m->flags & DLPACK_FLAG_BITMASK_READ_ONLY) != 0;
    /* A copy is freed when this call releases it, which is before the kernel has run (the call
     * does not wait for the GPU), and the kernel's output in a copy would reach nobody. */
    if (m->flags & DLPACK_FLAG_BITMASK_IS_COPIED) {
      PyErr_Format(PyExc_ValueError, "%s: the producer exported a copy (DLPack flag IS_COPIED), %s; pass the array "
                   "itself, in the current CUDA device's memory", a->name,
                   a->written ? "so the result would not reach it" : "which would be freed before the kernel reads it");
      return -1;
    }
    return read_tensor(a, &m->dl_tensor, device_type, device_id);
  }
  if (PyCapsule_IsValid(capsule, "dltensor")) {
    DLManagedTensor *m = PyCapsule_GetPointer(capsule, "dltensor");
    if (PyCapsule_SetName(capsule, "used_dltensor") < 0) return -1;
    a->legacy = m;
    return read_tensor(a, &m->dl_tensor, device_type, device_id);
  }
  PyObject *type = type_name(capsule);
  if (type != NULL) {
    PyErr_Format(PyExc_TypeError, "%s: __dlpack__() returned %U, not an unused DLPack capsule", a->name, type);
    Py_DECREF(type);
  }
  return -1;
}

/* The keyword arguments of __dlpack__, in the forms that producers of each DLPack generation take. */
enum { EXPORT_FULL, EXPORT_NO_COPY, EXPORT_STREAM_ONLY, EXPORT_FORMS };

/* stream=..., and for the first two forms max_version=..., and for the first copy=False: the
 * kernel must read and write the producer's own memory. DLPack has no stream 0: the legacy
 * default stream is 1 there. */
static PyObject *export_arguments(uint64_t consumer_stream, int form) {
  PyObject *stream = PyLong_FromUnsignedLongLong(consumer_stream ? consumer_stream : LEGACY_STREAM);
  PyObject *kwargs = stream ? PyDict_New() : NULL;
  if (kwargs != NULL && (PyDict_SetItem(kwargs, s_stream, stream) < 0 ||
                         (form < EXPORT_STREAM_ONLY && PyDict_SetItem(kwargs, s_max_version, max_version) < 0) ||
                         (form < EXPORT_NO_COPY && PyDict_SetItem(kwargs, s_copy, Py_False) < 0)))
    Py_CLEAR(kwargs);
  Py_XDECREF(stream);
  return kwargs;
}

/* Whether the pending exception is the TypeError of a call given a keyword that the function does
 * not take: Python's message and the C argument parsers' name it in quotes ('max_version'). */
static int refused_keyword(PyObject *quoted) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return 0;
  PyObject *type, *error, *traceback;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  PyObject *text = error ? PyObject_Str(error) : NULL;
  int refused = text != NULL && PyUnicode_Contains(text, quoted) == 1;
  Py_XDECREF(text);
  PyErr_Clear(); /* of str() */
  PyErr_Restore(type, error, traceback);
  return refused;
}

/* __dlpack__ called with the fullest form of arguments it takes. A producer that refuses copy=
 * (or max_version=, from before DLPack 1.0, which makes legacy capsules only) by name is asked
 * again without it; any other exception is the producer's. `kwargs` holds the call's forms, made
 * on first use and shared by its four arrays. */
static PyObject *export_capsule(const Array *a, PyObject *method, uint64_t consumer_stream, PyObject **kwargs) {
  PyObject *capsule = NULL;
  for (int form = EXPORT_FULL; form < EXPORT_FORMS; ++form) {
    if (form > EXPORT_FULL) {
      PyObject *dropped = form == EXPORT_NO_COPY ? s_quoted_copy : s_quoted_max_version;
      if (!refused_keyword(dropped)) continue;
      PyErr_Clear();
    }
    if (kwargs[form] == NULL && (kwargs[form] = export_arguments(consumer_stream, form)) == NULL) return NULL;
    capsule = PyObject_Call(method, empty_tuple, kwargs[form]);
    if (capsule != NULL) return capsule;
  }
  producer_error(a->name, "__dlpack__()");
  return NULL;
}

/* The argument `a` from its producer's bound __dlpack__ and __dlpack_device__. */
static int from_dlpack(Array *a, PyObject *dlpack, PyObject *dlpack_device, uint64_t consumer_stream,
                       PyObject **kwargs) {
  PyObject *device = PyObject_CallObject(dlpack_device, NULL);
  if (device == NULL) return producer_error(a->name, "__dlpack_device__()");
  if (!PyTuple_Check(device) || PyTuple_Size(device) != 2) {
    PyErr_Format(PyExc_TypeError, "%s: __dlpack_device__() returned %R, not a (device type, device id) pair",
                 a->name, device);
    Py_DECREF(device);
    return -1;
  }
  int64_t type, id;
  int status = as_int64(a->name, "DLPack device", PyTuple_GetItem(device, 0), INT32_MIN, INT32_MAX, &type);
  if (status == 0) status = as_int64(a->name, "DLPack device", PyTuple_GetItem(device, 1), INT32_MIN, INT32_MAX, &id);
  Py_DECREF(device);
  if (status < 0) return -1;
  if (type != kDLCUDA && type != kDLCUDAManaged) {
    PyErr_Format(PyExc_ValueError, "%s: expected an array in CUDA device or managed memory (DLPack device type %d "
                 "or %d), got device type %d", a->name, (int)kDLCUDA, (int)kDLCUDAManaged, (int)type);
    return -1;
  }
  PyObject *capsule = export_capsule(a, dlpack, consumer_stream, kwargs);
  if (capsule == NULL) return -1;
  status = take_tensor(a, capsule, (int32_t)type, (int32_t)id);
  /* The capsule's destructor is the producer's code, which must not run with an exception pending. */
  PyObject *error_type, *error, *traceback;
  PyErr_Fetch(&error_type, &error, &traceback);
  Py_DECREF(capsule);
  PyErr_Restore(error_type, error, traceback);
  return status;
}

/* Hands a DLPack tensor back to its producer's deleter, once. */
static void release(Array *a) {
  DLManagedTensorVersioned *versioned = a->versioned;
  DLManagedTensor *legacy = a->legacy;
  a->versioned = NULL;
  a->legacy = NULL;
  if (versioned != NULL && versioned->deleter != NULL) versioned->deleter(versioned);
  if (legacy != NULL && legacy->deleter != NULL) legacy->deleter(legacy);
}

/* ---- the CUDA array interface --------------------------------------------------------------- */

/* The 2-byte type that producers give bf16 in the array interface, which has no standard one:
 * "<V2" is what ml_dtypes' bfloat16 reports (and PyTorch copies), with a descr of one unnamed
 * field of the same type when the producer adds one. */
static const char BF16_TYPESTR[] = "<V2";

static int is_text(PyObject *value, const char *text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

/* Whether descr is [("", "<V2")], as a sequence of one (name, type) pair: 1 or 0, or -1 for an
 * exception that passes_through(). */
static int bf16_descr(PyObject *descr) {
  if (!PySequence_Check(descr) || PySequence_Size(descr) != 1) {
    if (passes_through()) return -1;
    PyErr_Clear();
    return 0;
  }
  PyObject *field = PySequence_GetItem(descr, 0);
  int match = 0;
  if (field != NULL && PySequence_Check(field) && PySequence_Size(field) == 2) {
    PyObject *name = PySequence_GetItem(field, 0), *type = PySequence_GetItem(field, 1);
    match = name && type && is_text(name, "") && is_text(type, BF16_TYPESTR);
    Py_XDECREF(name);
    Py_XDECREF(type);
  }
  Py_XDECREF(field);
  if (passes_through()) return -1;
  PyErr_Clear();
  return match;
}

/* A tuple or list entry (of a subclass too) as a tuple of its items as they are now, a new
 * reference: reading an item may run the producer's code (__index__), which may change a list,
 * but not the tuple. NULL, with no exception, for a value of another type. */
static PyObject *items(const Array *a, PyObject *value, const char *what) {
  if (!PyTuple_Check(value) && !PyList_Check(value)) return NULL;
  PyObject *tuple = PySequence_Tuple(value);
  if (tuple == NULL) producer_error(a->name, what);
  return tuple;
}

/* The entry `key`, borrowed from the call's own copy of the dict, or NULL when it has none (or
 * None for it). */
static PyObject *entry(PyObject *cai, PyObject *key) {
  PyObject *value = PyDict_GetItemWithError(cai, key);
  return value == Py_None ? NULL : value;
}

static int interface_version(const Array *a, PyObject *cai, int *at_least_3) {
  PyObject *version = PyDict_GetItemWithError(cai, s_version); /* absent: version 0; None is no version */
  if (version == NULL) {
    *at_least_3 = 0;
    return PyErr_Occurred() ? -1 : 0;
  }
  if (PyLong_CheckExact(version)) {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(version, &overflow);
    *at_least_3 = overflow > 0 || (overflow == 0 && v >= 3);
    return 0;
  }
  int64_t v;
  if (as_int64(a->name, "CUDA array interface version", version, 0, INT64_MAX, &v) < 0) return -1;
  *at_least_3 = v >= 3;
  return 0;
}

static int interface_type(const Array *a, PyObject *cai) {
  PyObject *typestr = PyDict_GetItemWithError(cai, s_typestr);
  if (typestr == NULL && PyErr_Occurred()) return -1;
  PyObject *descr = entry(cai, s_descr);
  if (PyErr_Occurred()) return -1;
  int bf16 = typestr != NULL && is_text(typestr, BF16_TYPESTR) ? descr == NULL || bf16_descr(descr) : 0;
  if (bf16 != 0) return bf16 > 0 ? 0 : -1;
  PyObject *shown = typestr != NULL ? typestr : Py_None;
  if (descr != NULL) {
    PyErr_Format(PyExc_TypeError, "%s: expected bfloat16 (CUDA array interface typestr %s), got typestr %R with "
                 "descr %R", a->name, BF16_TYPESTR, shown, descr);
  } else {
    PyErr_Format(PyExc_TypeError, "%s: expected bfloat16 (CUDA array interface typestr %s), got typestr %R",
                 a->name, BF16_TYPESTR, shown);
  }
  return -1;
}

static int interface_data(Array *a, PyObject *cai, uint64_t *address) {
  PyObject *data = entry(cai, s_data);
  PyObject *pair = data != NULL ? items(a, data, "the CUDA array interface's data") : NULL;
  if (pair == NULL || PyTuple_Size(pair) != 2) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "%s: CUDA array interface data must be a (pointer, read-only) pair, got %R",
                   a->name, data != NULL ? data : Py_None);
    Py_XDECREF(pair);
    return -1;
  }
  int status = as_uint64(a->name, "CUDA array interface data pointer", PyTuple_GetItem(pair, 0), address);
  PyObject *read_only = PyTuple_GetItem(pair, 1);
  if (status == 0 && !PyLong_Check(read_only)) {
    PyErr_Format(PyExc_TypeError, "%s: CUDA array interface read-only flag must be a bool, got %R", a->name,
                 read_only);
    status = -1;
  }
  if (status == 0) status = (a->read_only = PyObject_IsTrue(read_only)) < 0 ? -1 : 0;
  Py_DECREF(pair);
  return status;
}

static int interface_shape(Array *a, PyObject *cai) {
  PyObject *value = entry(cai, s_shape);
  PyObject *shape = value != NULL ? items(a, value, "the CUDA array interface's shape") : NULL;
  if (shape == NULL) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "%s: CUDA array interface shape must be a tuple, got %R", a->name,
                   value != NULL ? value : Py_None);
    return -1;
  }
  int status = 0;
  if (PyTuple_Size(shape) != a->ndim) {
    status = wrong_dimensions(a, PyUnicode_FromFormat("shape %R", shape));
  }
  for (int d = 0; status == 0 && d < a->ndim; ++d)
    status = as_int64(a->name, "CUDA array interface shape entry", PyTuple_GetItem(shape, d), 0, INT64_MAX,
                      &a->shape[d]);
  Py_DECREF(shape);
  return status;
}

/* Strides in bytes, one per dimension and whole elements, kept in elements. */
static int interface_strides(Array *a, PyObject *cai) {
  PyObject *value = entry(cai, s_strides);
  a->has_strides = value != NULL;
  if (value == NULL) return PyErr_Occurred() ? -1 : 0;
  PyObject *strides = items(a, value, "the CUDA array interface's strides");
  if (strides == NULL || PyTuple_Size(strides) != a->ndim) {
    PyObject *shape = PyErr_Occurred() ? NULL : shape_text(a->shape, a->ndim);
    if (shape != NULL) {
      PyErr_Format(PyExc_ValueError, "%s: CUDA array interface strides %R do not have one entry per dimension of "
                   "shape %U", a->name, value, shape);
      Py_DECREF(shape);
    }
    Py_XDECREF(strides);
    return -1;
  }
  int status = 0;
  for (int d = 0; status == 0 && d < a->ndim; ++d)
    status = as_int64(a->name, "CUDA array interface stride", PyTuple_GetItem(strides, d), INT64_MIN, INT64_MAX,
                      &a->strides[d]);
  for (int d = 0; status == 0 && d < a->ndim; ++d) {
    if (a->strides[d] % ELEMENT_BYTES) {
      PyErr_Format(PyExc_ValueError, "%s: strides %R bytes are not whole bf16 elements", a->name, strides);
      status = -1;
    }
  }
  for (int d = 0; status == 0 && d < a->ndim; ++d) a->strides[d] /= ELEMENT_BYTES;
  Py_DECREF(strides);
  return status;
}

/* Version 3's stream of the producer's pending work: None, or a handle other than 0. */
static int interface_stream(Array *a, PyObject *cai) {
  PyObject *stream = entry(cai, s_stream);
  if (stream == NULL) return PyErr_Occurred() ? -1 : 0;
  if (as_uint64(a->name, "CUDA array interface stream", stream, &a->producer_stream) < 0) return -1;
  if (a->producer_stream == 0) {
    PyErr_Format(PyExc_ValueError, "%s: the CUDA array interface does not allow stream 0 (1 is the legacy default "
                 "stream, 2 the per-thread one)", a->name);
    return -1;
  }
  a->has_producer_stream = 1;
  return 0;
}

/* The interface is read from a copy of the producer's dict, which the producer's code that reading
 * it may run (__index__, __len__) cannot change. */
static int from_cuda_array_interface(Array *a, PyObject *producers) {
  if (!PyDict_Check(producers)) {
    PyObject *type = type_name(producers);
    if (type != NULL) {
      PyErr_Format(PyExc_TypeError, "%s: __cuda_array_interface__ is a %U, not a dict", a->name, type);
      Py_DECREF(type);
    }
    return -1;
  }
  PyObject *cai = PyDict_Copy(producers);
  if (cai == NULL) return -1;
  int version_3, status = -1;
  uint64_t address;
  int typed = interface_version(a, cai, &version_3) == 0 && interface_type(a, cai) == 0;
  if (typed && entry(cai, s_mask) != NULL) {
    PyErr_Format(PyExc_ValueError, "%s: masked arrays are not supported", a->name);
  } else if (typed && !PyErr_Occurred() && interface_data(a, cai, &address) == 0 && interface_shape(a, cai) == 0 &&
             interface_strides(a, cai) == 0 && (!version_3 || interface_stream(a, cai) == 0)) {
    a->address = address;
    status = checked_span(a, address);
  }
  Py_DECREF(cai);
  return status;
}

/* ---- either protocol ------------------------------------------------------------------------ */

/* The argument `a` from whichever protocol `obj` has; `kwargs` as export_capsule() takes it. */
static int device_array(Array *a, PyObject *obj, uint64_t consumer_stream, PyObject **kwargs) {
  PyObject *dlpack = optional_attribute(obj, s_dlpack);
  PyObject *dlpack_device = dlpack != NULL ? optional_attribute(obj, s_dlpack_device) : NULL;
  if (dlpack_device != NULL) {
    int status = from_dlpack(a, dlpack, dlpack_device, consumer_stream, kwargs);
    Py_DECREF(dlpack_device);
    Py_DECREF(dlpack);
    return status;
  }
  Py_XDECREF(dlpack);
  if (PyErr_Occurred()) return producer_error(a->name, dlpack == NULL ? "__dlpack__" : "__dlpack_device__");
  PyObject *cai = PyObject_GetAttr(obj, s_cuda_array_interface);
  if (cai == NULL) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
      return producer_error(a->name, "__cuda_array_interface__");
    PyErr_Clear();
    PyObject *type = type_name(obj);
    if (type != NULL) {
      PyErr_Format(PyExc_TypeError, "%s: expected a CUDA array exposing __dlpack__ or __cuda_array_interface__, "
                   "got %U", a->name, type);
      Py_DECREF(type);
    }
    return -1;
  }
  int status = from_cuda_array_interface(a, cai);
  Py_DECREF(cai);
  return status;
}

/* ---- what the library can take -------------------------------------------------------------- */

/* An empty array is contiguous whatever its strides, as PyTorch makes them ((1, 1) for 40 x 0). */
static int c_contiguous(const Array *a) {
  if (a->nbytes == 0) return 1;
  int64_t expected = 1;
  for (int d = a->ndim - 1; d >= 0; --d) {
    if (a->shape[d] != 1 && a->strides[d] != expected) return 0;
    expected *= a->shape[d];
  }
  return 1;
}

static int overlap(const Array *out, const Array *a) {
  unsigned __int128 out_end = (unsigned __int128)out->address + out->nbytes;
  unsigned __int128 a_end = (unsigned __int128)a->address + a->nbytes;
  return a->nbytes && out->address < a_end && a->address < out_end;
}

/* The DLPack arrays' devices, when they differ: "[0, 1]". */
static int different_devices(const Array *arrays) {
  const Array *first = NULL;
  int differ = 0;
  for (int i = 0; i < ARGUMENTS; ++i) {
    if (!arrays[i].has_device) continue;
    if (first == NULL) first = &arrays[i];
    differ |= arrays[i].device_id != first->device_id;
  }
  if (!differ) return 0;
  PyObject *devices = PyList_New(0);
  for (int i = 0; devices != NULL && i < ARGUMENTS; ++i) {
    if (!arrays[i].has_device) continue;
    PyObject *id = PyLong_FromLong(arrays[i].device_id);
    int known = id ? PySequence_Contains(devices, id) : -1;
    if (known < 0 || (!known && PyList_Append(devices, id) < 0)) Py_CLEAR(devices);
    Py_XDECREF(id);
  }
  if (devices == NULL) return -1;
  if (PyList_Sort(devices) == 0)
    PyErr_Format(PyExc_ValueError, "out, x, weight, bias: on different CUDA devices %R", devices);
  Py_DECREF(devices);
  return -1;
}

/* Raises for the first argument that the library cannot take. */
static int check_arguments(const Array *arrays) {
  const Array *out = &arrays[0], *x = &arrays[1];
  int64_t rows = x->shape[0], cols = x->shape[1];
  if (rows > INT32_MAX || cols > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "x: shape (%lld x %lld) is beyond the kernels' limit of %d rows and columns",
                 (long long)rows, (long long)cols, INT32_MAX);
    return -1;
  }
  for (int i = 0; i < ARGUMENTS; ++i) {
    const Array *a = &arrays[i];
    int matrix = a->ndim == 2;
    if (a->shape[0] != (matrix ? rows : cols) || (matrix && a->shape[1] != cols)) {
      PyObject *got = shape_text(a->shape, a->ndim);
      if (got == NULL) return -1;
      if (matrix) {
        PyErr_Format(PyExc_ValueError, "%s: expected shape (%lld x %lld), got %U", a->name, (long long)rows,
                     (long long)cols, got);
      } else {
        PyErr_Format(PyExc_ValueError, "%s: expected shape (%lld), got %U", a->name, (long long)cols, got);
      }
      Py_DECREF(got);
      return -1;
    }
  }
  for (int i = 0; i < ARGUMENTS; ++i) {
    const Array *a = &arrays[i];
    if (a->has_strides && !c_contiguous(a)) {
      PyObject *strides = shape_text(a->strides, a->ndim);
      if (strides != NULL) {
        PyErr_Format(PyExc_ValueError, "%s: expected a C-contiguous array, got element strides %U", a->name, strides);
        Py_DECREF(strides);
      }
      return -1;
    }
  }
  if (out->read_only) {
    PyErr_SetString(PyExc_ValueError, "out: the array is read-only");
    return -1;
  }
  for (int i = 0; i < ARGUMENTS; ++i) {
    const Array *a = &arrays[i];
    if (a->address % ALIGNMENT && a->nbytes) {
      PyErr_Format(PyExc_ValueError, "%s: device address %p is not %d-byte aligned", a->name,
                   (void *)(uintptr_t)a->address, ALIGNMENT);
      return -1;
    }
  }
  if (cols % GROUP) {
    PyErr_Format(PyExc_ValueError, "x: the row width %lld is not a multiple of %d", (long long)cols, GROUP);
    return -1;
  }
  for (int i = 1; out->nbytes && i < ARGUMENTS; ++i) {
    if (overlap(out, &arrays[i])) {
      PyErr_Format(PyExc_ValueError, "out: overlaps %s", arrays[i].name);
      return -1;
    }
  }
  return different_devices(arrays);
}

/* ---- the device checks, the producers' streams and the launch -------------------------------- */

static const char *memory_name(enum cudaMemoryType type) {
  switch (type) {
    case cudaMemoryTypeUnregistered: return "unregistered host memory";
    case cudaMemoryTypeHost: return "registered host memory";
    case cudaMemoryTypeDevice: return "device memory";
    case cudaMemoryTypeManaged: return "managed memory";
  }
  return NULL;
}

/* Refuses an array-interface array that is not device memory of the current device: the
 * interface does not say where the memory is, so the runtime is asked. */
static int check_interface_memory(const Array *a, int current) {
  struct cudaPointerAttributes attributes;
  cudaError_t status = bound.pointer_attributes(&attributes, (const void *)(uintptr_t)a->address);
  if (status != cudaSuccess) return runtime_error(status, "cudaPointerGetAttributes");
  if (attributes.type != cudaMemoryTypeDevice && attributes.type != cudaMemoryTypeManaged) {
    const char *kind = memory_name(attributes.type);
    if (kind != NULL) {
      PyErr_Format(PyExc_ValueError, "%s: %p is %s, not CUDA device memory", a->name, (void *)(uintptr_t)a->address,
                   kind);
    } else {
      PyErr_Format(PyExc_ValueError, "%s: %p is memory of type %d, not CUDA device memory", a->name,
                   (void *)(uintptr_t)a->address, (int)attributes.type);
    }
    return -1;
  }
  if (attributes.type == cudaMemoryTypeDevice && attributes.device != current) {
    PyErr_Format(PyExc_ValueError, "%s: on CUDA device %d, but the current device is %d", a->name, attributes.device,
                 current);
    return -1;
  }
  return 0;
}

/* The arrays must be on the current device: DLPack says which device an array is on; for the
 * array interface the runtime does. */
static int check_devices(const Array *arrays) {
  int current;
  cudaError_t status = bound.get_device(&current);
  if (status != cudaSuccess) return runtime_error(status, "cudaGetDevice");
  for (int i = 0; i < ARGUMENTS; ++i) {
    if (arrays[i].has_device && arrays[i].device_id != current) {
      PyErr_Format(PyExc_ValueError, "out, x, weight, bias: on CUDA device %d, but the current device is %d",
                   (int)arrays[i].device_id, current);
      return -1;
    }
  }
  for (int i = 0; i < ARGUMENTS; ++i)
    if (!arrays[i].has_device && !arrays[i].managed && check_interface_memory(&arrays[i], current) < 0) return -1;
  return 0;
}

static int same_stream(uint64_t a, uint64_t b) {
  /* 0 and the legacy handle both name the legacy default stream */
  return (a ? a : LEGACY_STREAM) == (b ? b : LEGACY_STREAM);
}

/* Orders `consumer` after the work enqueued on `producer` so far, without waiting on the host.
 * The event is released by the runtime once the recorded work is done; the wait holds on. */
static int stream_wait(uint64_t consumer, uint64_t producer) {
  cudaEvent_t event;
  cudaError_t status = bound.event_create(&event, cudaEventDisableTiming);
  if (status != cudaSuccess) return runtime_error(status, "cudaEventCreateWithFlags");
  const char *what = "cudaEventRecord";
  status = bound.event_record(event, (cudaStream_t)(uintptr_t)producer);
  if (status == cudaSuccess) {
    what = "cudaStreamWaitEvent";
    status = bound.stream_wait_event((cudaStream_t)(uintptr_t)consumer, event, 0);
  }
  bound.event_destroy(event);
  return status == cudaSuccess ? 0 : runtime_error(status, what);
}

/* The capture that `stream` takes part in: its id, 0 for none, or INVALIDATED. */
static const unsigned long long INVALIDATED = ~0ull;

static int capture_of(uint64_t stream, unsigned long long *id) {
  enum cudaStreamCaptureStatus status;
  *id = 0;
  cudaError_t error = bound.capture_info((cudaStream_t)(uintptr_t)stream, &status, id, NULL, NULL, NULL);
  if (error != cudaSuccess) return runtime_error(error, "cudaStreamGetCaptureInfo");
  if (status != cudaStreamCaptureStatusActive) *id = status == cudaStreamCaptureStatusNone ? 0 : INVALIDATED;
  return 0;
}

/* Under stream capture, an event orders one stream after another only within the same capture:
 * a capturing stream may not wait for work outside it, and a stream that waits for a capturing
 * one joins that capture, which would put the launch into someone else's graph. Both are refused
 * before the runtime sees them, so that the capture stays valid; an invalidated capture is left
 * to the runtime to report. */
static int same_capture(const Array *a, uint64_t consumer, unsigned long long consumer_capture, uint64_t producer) {
  unsigned long long producer_capture;
  if (capture_of(producer, &producer_capture) < 0) return -1;
  if (producer_capture == consumer_capture || producer_capture == INVALIDATED || consumer_capture == INVALIDATED)
    return 0;
  void *p = (void *)(uintptr_t)producer, *c = (void *)(uintptr_t)consumer;
  if (producer_capture == 0) {
    PyErr_Format(PyExc_ValueError, "%s: its pending work is on stream %p, outside the CUDA graph that stream %p is "
                 "capturing, which cannot wait for it: finish that work before the capture begins, or make the "
                 "array on a stream of the capture", a->name, p, c);
  } else if (consumer_capture == 0) {
    PyErr_Format(PyExc_ValueError, "%s: its pending work is on stream %p, which is capturing a CUDA graph, and the "
                 "kernel's stream %p is not: waiting for it would add the kernel to that graph; pass a stream of "
                 "the capture", a->name, p, c);
  } else {
    PyErr_Format(PyExc_ValueError, "%s: its pending work is on stream %p, which is capturing another CUDA graph "
                 "than stream %p: one capture cannot wait for another", a->name, p, c);
  }
  return -1;
}

/* The array interface's producers name the stream their work is on; the launch follows each. */
static int follow_producers(const Array *arrays, uint64_t consumer) {
  uint64_t waited[ARGUMENTS];
  int count = 0;
  unsigned long long consumer_capture = 0;
  for (int i = 0; i < ARGUMENTS; ++i) {
    uint64_t producer = arrays[i].producer_stream;
    if (!arrays[i].has_producer_stream || same_stream(producer, consumer)) continue;
    int seen = 0;
    for (int j = 0; j < count; ++j) seen |= waited[j] == producer;
    if (seen) continue;
    if ((count == 0 && capture_of(consumer, &consumer_capture) < 0) ||
        same_capture(&arrays[i], consumer, consumer_capture, producer) < 0 || stream_wait(consumer, producer) < 0)
      return -1;
    waited[count++] = producer;
  }
  return 0;
}

/* Without the GIL, as ctypes calls C: a first launch may wait for the driver to load the module. */
static int launch(const Array *arrays, int reload_x, uint64_t stream, double eps) {
  cudaError_t status;
  Py_BEGIN_ALLOW_THREADS
  status = bound.layernorm(
      (layernorm_cuda_bf16 *)(uintptr_t)arrays[0].address, (const layernorm_cuda_bf16 *)(uintptr_t)arrays[1].address,
      (const layernorm_cuda_bf16 *)(uintptr_t)arrays[2].address,
      (const layernorm_cuda_bf16 *)(uintptr_t)arrays[3].address, arrays[1].shape[0], arrays[1].shape[1], reload_x,
      (cudaStream_t)(uintptr_t)stream, eps);
  Py_END_ALLOW_THREADS
  return status == cudaSuccess ? 0 : cuda_error("launch_error", status, NULL);
}

/* ---- the module ----------------------------------------------------------------------------- */

/* The entry points come with the first _Library, which layernorm_cuda._library makes on first use. */
static int load_library(void) {
  if (bound.library != NULL) return 0;
  PyObject *module = PyImport_ImportModule("layernorm_cuda._library");
  PyObject *library = module ? PyObject_CallMethod(module, "library", NULL) : NULL;
  Py_XDECREF(module);
  Py_XDECREF(library);
  if (library != NULL && bound.library == NULL)
    PyErr_SetString(PyExc_RuntimeError, "layernorm_cuda: the library was loaded but its entry points not bound");
  return bound.library != NULL ? 0 : -1;
}

/* Releases every DLPack tensor taken, whatever the outcome; a pending exception stays pending. */
static void release_all(Array *arrays) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (int i = 0; i < ARGUMENTS; ++i) release(&arrays[i]);
  PyErr_Restore(type, value, traceback);
}

static PyObject *layer_norm_bias(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *objects[ARGUMENTS], *eps_arg, *reload_x_arg, *stream_arg;
  if (!PyArg_UnpackTuple(args, "layer_norm_bias", 7, 7, &objects[0], &objects[1], &objects[2], &objects[3],
                         &eps_arg, &reload_x_arg, &stream_arg))
    return NULL;
  uint64_t stream;
  double eps;
  int reload_x;
  if (stream_handle(stream_arg, &stream) < 0 || real_number(eps_arg, &eps) < 0 || flag(reload_x_arg, &reload_x) < 0 ||
      load_library() < 0)
    return NULL;

  Array arrays[ARGUMENTS] = {{.name = "out", .ndim = 2, .written = 1}, {.name = "x", .ndim = 2},
                             {.name = "weight", .ndim = 1}, {.name = "bias", .ndim = 1}};
  PyObject *kwargs[EXPORT_FORMS] = {NULL};
  int failed = 0;
  for (int i = 0; !failed && i < ARGUMENTS; ++i) failed = device_array(&arrays[i], objects[i], stream, kwargs) < 0;
  for (int form = 0; form < EXPORT_FORMS; ++form) Py_XDECREF(kwargs[form]);
  failed = failed || check_arguments(arrays) < 0;
  int empty = arrays[1].shape[0] == 0 || arrays[1].shape[1] == 0;
  failed = failed || (!empty && (check_devices(arrays) < 0 || follow_producers(arrays, stream) < 0));
  failed = failed || launch(arrays, reload_x, stream, eps) < 0;
  release_all(arrays);
  if (failed) return NULL;
  Py_INCREF(objects[0]);
  return objects[0];
}

/* The call for a caller that has checked the arrays' type, layout and device itself and hands
 * over their addresses (layernorm_cuda.torch, whose tensors say all that): what the addresses
 * and sizes show is checked here as for any other array, then the launch, with no runtime call
 * before it. */
static PyObject *layer_norm_bias_pointers(PyObject *module, PyObject *args) {
  (void)module;
  unsigned long long addresses[ARGUMENTS], stream;
  long long rows, cols;
  double eps;
  int reload_x;
  if (!PyArg_ParseTuple(args, "KKKKLLdpK:layer_norm_bias_pointers", &addresses[0], &addresses[1], &addresses[2],
                        &addresses[3], &rows, &cols, &eps, &reload_x, &stream) ||
      load_library() < 0)
    return NULL;
  if (rows < 0 || cols < 0) {
    PyErr_Format(PyExc_ValueError, "x: negative shape (%lld x %lld)", rows, cols);
    return NULL;
  }
  Array arrays[ARGUMENTS] = {{.name = "out", .ndim = 2, .written = 1}, {.name = "x", .ndim = 2},
                             {.name = "weight", .ndim = 1}, {.name = "bias", .ndim = 1}};
  for (int i = 0; i < ARGUMENTS; ++i) {
    Array *a = &arrays[i];
    a->shape[0] = a->ndim == 2 ? rows : cols;
    a->shape[1] = cols;
    a->address = addresses[i];
    if (checked_span(a, addresses[i]) < 0) return NULL;
  }
  if (check_arguments(arrays) < 0 || launch(arrays, reload_x, stream, eps) < 0) return NULL;
  Py_RETURN_NONE;
}

static int address(PyObject *value, void **result) {
  *result = PyLong_AsVoidPtr(value);
  return *result == NULL && PyErr_Occurred() ? -1 : 0;
}

static PyObject *bind(PyObject *module, PyObject *args) {
  (void)module;
  PyObject *library, *pointers[8];
  if (!PyArg_UnpackTuple(args, "bind", 9, 9, &library, &pointers[0], &pointers[1], &pointers[2], &pointers[3],
                         &pointers[4], &pointers[5], &pointers[6], &pointers[7]))
    return NULL;
  void *p[8];
  for (int i = 0; i < 8; ++i)
    if (address(pointers[i], &p[i]) < 0) return NULL;
  bound.layernorm = p[0];
  bound.get_device = p[1];
  bound.pointer_attributes = p[2];
  bound.event_create = p[3];
  bound.event_record = p[4];
  bound.stream_wait_event = p[5];
  bound.event_destroy = p[6];
  bound.capture_info = p[7];
  Py_INCREF(library);
  Py_XDECREF(bound.library);
  bound.library = library;
  Py_RETURN_NONE;
}

static PyObject *use_attribute_lookup(PyObject *module, PyObject *lookup) {
  (void)module;
  void *p;
  if (address(lookup, &p) < 0) return NULL;
  lookup_optional = p;
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"layer_norm_bias", layer_norm_bias, METH_VARARGS,
     "layer_norm_bias(out, x, weight, bias, eps, reload_x, stream): the checked call; returns out"},
    {"layer_norm_bias_pointers", layer_norm_bias_pointers, METH_VARARGS,
     "layer_norm_bias_pointers(out, x, weight, bias, rows, cols, eps, reload_x, stream): the checked call on "
     "device addresses of C-contiguous bf16 arrays of the current device; returns None"},
    {"bind", bind, METH_VARARGS,
     "bind(library, tovrane_layernorm_bias_cuda, cudaGetDevice, cudaPointerGetAttributes, cudaEventCreateWithFlags, "
     "cudaEventRecord, cudaStreamWaitEvent, cudaEventDestroy, cudaStreamGetCaptureInfo_v2): the entry points, as "
     "addresses"},
    {"use_attribute_lookup", use_attribute_lookup, METH_O,
     "use_attribute_lookup(address): the interpreter's int (*)(PyObject *, PyObject *, PyObject **) lookup of an "
     "attribute that may be missing, or 0 for none"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_call", NULL, -1, methods, NULL, NULL, NULL, NULL};

static int intern(PyObject **name, const char *text) {
  *name = PyUnicode_InternFromString(text);
  return *name != NULL ? 0 : -1;
}

PyMODINIT_FUNC PyInit__call(void) {
  if (intern(&s_dlpack, "__dlpack__") < 0 || intern(&s_dlpack_device, "__dlpack_device__") < 0 ||
      intern(&s_cuda_array_interface, "__cuda_array_interface__") < 0 ||
      intern(&s_cuda_stream_method, "__cuda_stream__") < 0 || intern(&s_cuda_stream, "cuda_stream") < 0 ||
      intern(&s_ptr, "ptr") < 0 || intern(&s_version, "version") < 0 || intern(&s_typestr, "typestr") < 0 ||
      intern(&s_descr, "descr") < 0 || intern(&s_mask, "mask") < 0 || intern(&s_data, "data") < 0 ||
      intern(&s_shape, "shape") < 0 || intern(&s_strides, "strides") < 0 || intern(&s_stream, "stream") < 0 ||
      intern(&s_max_version, "max_version") < 0 || intern(&s_name, "__name__") < 0 || intern(&s_copy, "copy") < 0 ||
      intern(&s_quoted_copy, "'copy'") < 0 || intern(&s_quoted_max_version, "'max_version'") < 0)
    return NULL;
  /* The layout of every 1.x tensor is the same; minor versions only add enumeration values. */
  max_version = Py_BuildValue("(ii)", DLPACK_MAJOR_VERSION, 0);
  empty_tuple = PyTuple_New(0);
  PyObject *numbers = PyImport_ImportModule("numbers");
  real_type = numbers ? PyObject_GetAttrString(numbers, "Real") : NULL;
  Py_XDECREF(numbers);
  if (max_version == NULL || empty_tuple == NULL || real_type == NULL) return NULL;
  return PyModule_Create(&definition);
}
