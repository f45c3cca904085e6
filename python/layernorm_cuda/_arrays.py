"""What the library needs to know of a producer's device array: its address, shape and whether it
may be written, read from either DLPack or the CUDA array interface.

Both protocols say how to avoid racing the producer's own work on the array:
  - DLPack: the consumer passes the stream it will use to __dlpack__(stream=...), and the producer
    orders that stream after its pending work before it hands out the capsule;
  - the CUDA array interface (v3): the producer names the stream its work is on, and the consumer
    orders its own stream after that one.

Producers are not trusted: every field is checked for its type and C range before it is used, and
a DLPack tensor is read only as far as the argument's expected number of dimensions.
"""

from __future__ import annotations

import ctypes
import operator
import struct
from typing import Any, Callable, Dict, Optional, Tuple

KDL_CUDA = 2
KDL_BFLOAT = 4
DLPACK_FLAG_READ_ONLY = 1 << 0
DLPACK_MAX_VERSION = (1, 0)  # the newest layout this module reads: major 1

# The 2-byte type strings that producers give bf16 in the CUDA array interface, which has no
# standard one: "<V2" is what ml_dtypes' bfloat16 reports (and PyTorch copies), with a descr of
# one unnamed field of the same type when the producer adds one.
BF16_TYPESTRS = ("<V2",)
BF16_DESCR = [("", "<V2")]
ELEMENT_BYTES = 2

# CUDA stream handles that both protocols also use as codes: the legacy and per-thread default streams.
LEGACY_STREAM = 1
PER_THREAD_STREAM = 2

INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1
ADDRESS_LIMIT = 1 << 64  # an array must end within the 64-bit address space
DIMENSIONS = {1: "a vector (cols)", 2: "a matrix (rows x cols)"}

# DLPack's structs as laid out on every 64-bit target (no padding: each field is at its natural offset).
#   DLTensor:                 data, device (type, id), ndim, dtype (code, bits, lanes), shape, strides, byte_offset
#   DLManagedTensorVersioned: version (major, minor), manager_ctx, deleter, flags, then the DLTensor
#   DLManagedTensor:          the DLTensor, then manager_ctx, deleter
VERSIONED_TENSOR = struct.Struct("=IIQQQ" "QiiiBBHQQQ")
LEGACY_TENSOR = struct.Struct("=QiiiBBHQQQ" "QQ")
VERSIONED_BYTES = ctypes.c_char * VERSIONED_TENSOR.size
LEGACY_BYTES = ctypes.c_char * LEGACY_TENSOR.size
EXTENTS = {n: struct.Struct(f"={n}q") for n in DIMENSIONS}  # shape and strides: int64 each
EXTENT_BYTES = {n: ctypes.c_char * (8 * n) for n in DIMENSIONS}

# Capsule names, before and after a consumer takes the tensor over. Module constants, because a
# capsule keeps the pointer to its name.
VERSIONED, LEGACY = b"dltensor_versioned", b"dltensor"
USED_VERSIONED, USED_LEGACY = b"used_dltensor_versioned", b"used_dltensor"

# A handle on the C API of our own: argument types set on ctypes.pythonapi are shared by everyone.
_python = ctypes.PyDLL(None)
_capsule_pointer = _python.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_capsule_rename = _python.PyCapsule_SetName
_capsule_rename.restype, _capsule_rename.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_char_p]

# Both deleters take the managed tensor's address; one callable per distinct deleter function.
_Deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
_deleters: Dict[int, Callable[[int], None]] = {}


def integer(name: str, what: str, value: Any, low: int, high: int) -> int:
    """`value` as an int if it is an integer (numpy's too, bool not) within [low, high]; else refused."""
    if type(value) is not int:
        if isinstance(value, bool):
            raise TypeError(f"{name}: {what} must be an integer, got {value!r}")
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{name}: {what} must be an integer, got {value!r}") from None
    if not low <= value <= high:
        raise ValueError(f"{name}: {what} {value} is outside [{low}, {high}]")
    return value


def producer_error(name: str, method: str, error: Exception) -> Exception:
    """A producer's own exception, as this package's TypeError or ValueError naming the argument."""
    kind = TypeError if isinstance(error, TypeError) else ValueError
    return kind(f"{name}: {method} raised {type(error).__name__}: {error}")


def same_stream(a: int, b: int) -> bool:
    """Whether two stream handles name the same stream (0 and the legacy handle both mean the legacy one)."""
    return (a or LEGACY_STREAM) == (b or LEGACY_STREAM)


class DeviceArray:
    """One argument: its device address, shape, element strides (None: C-contiguous), and the
    stream of the producer's pending work that the launch must follow (CUDA array interface only)."""

    __slots__ = ("name", "address", "shape", "strides", "read_only", "device_id", "producer_stream", "nbytes",
                 "_deleter", "_managed")

    def __init__(self, name: str, address: int, shape: Tuple[int, ...], strides: Optional[Tuple[int, ...]],
                 read_only: bool, device_id: Optional[int], producer_stream: Optional[int], nbytes: int,
                 deleter: Optional[Callable[[int], None]] = None, managed: int = 0):
        self.name = name
        self.address = address
        self.shape = shape
        self.strides = strides
        self.read_only = read_only
        self.device_id = device_id  # None when the protocol does not say
        self.producer_stream = producer_stream
        self.nbytes = nbytes
        self._deleter = deleter
        self._managed = managed

    def release(self) -> None:
        """Hands a DLPack tensor back to its producer's deleter, once."""
        deleter, self._deleter = self._deleter, None
        if deleter is not None:
            deleter(self._managed)

    def is_c_contiguous(self) -> bool:
        if self.strides is None:
            return True
        expected = 1
        for extent, stride in zip(reversed(self.shape), reversed(self.strides)):
            if extent != 1 and stride != expected:
                return False
            expected *= extent
        return True


def checked_span(name: str, data: int, address: int, nbytes: int) -> None:
    """Refuses an array of `nbytes` at `address` (`data` plus any offset) that cannot be memory."""
    if nbytes and not data:
        raise ValueError(f"{name}: the data pointer is NULL for an array of {nbytes} bytes")
    if address + nbytes > ADDRESS_LIMIT:
        raise ValueError(f"{name}: {nbytes} bytes at {address:#x} run past the end of the address space")


def wrong_dimensions(name: str, ndim: int, got: Any) -> ValueError:
    return ValueError(f"{name}: expected {DIMENSIONS[ndim]}, got {got}")


def _deleter_for(address: int) -> Callable[[int], None]:
    deleter = _deleters.get(address)
    if deleter is None:
        deleter = _deleters[address] = _Deleter(address)
    return deleter


def integers(name: str, what: str, values: Any, low: int, high: int) -> Tuple[int, ...]:
    """`values` as a tuple of ints, each as integer() takes it."""
    for v in values:
        if type(v) is not int or v < low or v > high:
            return tuple(integer(name, what, v, low, high) for v in values)
    return tuple(values)


def from_dlpack(name: str, obj: Any, consumer_stream: int, ndim: int) -> DeviceArray:
    try:
        device = obj.__dlpack_device__()
    except Exception as e:
        raise producer_error(name, "__dlpack_device__()", e) from e
    if type(device) is not tuple or len(device) != 2:
        raise TypeError(f"{name}: __dlpack_device__() returned {device!r}, not a (device type, device id) pair")
    device_type, device_id = integers(name, "DLPack device", device, INT32_MIN, INT32_MAX)
    if device_type != KDL_CUDA:
        raise ValueError(f"{name}: expected an array in CUDA device memory (DLPack device type {KDL_CUDA}), "
                         f"got device type {device_type}")
    # DLPack has no 0: the legacy default stream is 1.
    stream = consumer_stream or LEGACY_STREAM
    try:
        try:
            capsule = obj.__dlpack__(stream=stream, max_version=DLPACK_MAX_VERSION)
        except TypeError:  # a producer from before DLPack 1.0: no max_version, legacy capsules only
            capsule = obj.__dlpack__(stream=stream)
    except Exception as e:
        raise producer_error(name, "__dlpack__()", e) from e

    # PyCapsule_GetPointer refuses (ValueError) anything but an unused capsule of that name.
    try:
        managed = _capsule_pointer(capsule, VERSIONED)
        versioned = True
    except ValueError:
        try:
            managed = _capsule_pointer(capsule, LEGACY)
            versioned = False
        except ValueError:
            raise TypeError(f"{name}: __dlpack__() returned {type(capsule).__name__}, "
                            "not an unused DLPack capsule") from None
    if versioned:
        # The version comes first in every layout; the rest is read only for the one this module knows.
        major = ctypes.c_uint32.from_address(managed).value
        if major != DLPACK_MAX_VERSION[0]:
            # Left to its producer, whose capsule destructor frees it.
            minor = ctypes.c_uint32.from_address(managed + 4).value
            raise TypeError(f"{name}: DLPack {major}.{minor} tensor, expected major version {DLPACK_MAX_VERSION[0]}")
        (_, _, _, deleter, flags, data, tensor_type, tensor_id, n, code, bits, lanes, shape_at, strides_at,
         byte_offset) = VERSIONED_TENSOR.unpack_from(VERSIONED_BYTES.from_address(managed))
        read_only = bool(flags & DLPACK_FLAG_READ_ONLY)
    else:
        (data, tensor_type, tensor_id, n, code, bits, lanes, shape_at, strides_at, byte_offset, _,
         deleter) = LEGACY_TENSOR.unpack_from(LEGACY_BYTES.from_address(managed))
        read_only = False
    # From here on the tensor is this consumer's to delete.
    _capsule_rename(capsule, USED_VERSIONED if versioned else USED_LEGACY)
    deleter = _deleter_for(deleter) if deleter else None
    try:
        if code != KDL_BFLOAT or bits != 16 or lanes != 1:
            raise TypeError(f"{name}: expected bfloat16 (DLPack dtype code {KDL_BFLOAT}, 16 bits, 1 lane), "
                            f"got code {code}, {bits} bits, {lanes} lanes")
        if tensor_type != device_type or tensor_id != device_id:
            raise ValueError(f"{name}: the DLPack tensor is on device ({tensor_type}, {tensor_id}), "
                             f"but __dlpack_device__() said ({device_type}, {device_id})")
        if n != ndim:
            raise wrong_dimensions(name, ndim, f"{n} dimensions")
        if not shape_at:
            raise ValueError(f"{name}: the DLPack shape is NULL for {n} dimensions")
        shape = EXTENTS[n].unpack_from(EXTENT_BYTES[n].from_address(shape_at))
        if min(shape) < 0:
            raise ValueError(f"{name}: negative extent in shape {shape}")
        strides = EXTENTS[n].unpack_from(EXTENT_BYTES[n].from_address(strides_at)) if strides_at else None
        address = data + byte_offset
        nbytes = 2 * shape[0] * shape[1] if n == 2 else 2 * shape[0]
        if address > UINT64_MAX:
            raise ValueError(f"{name}: DLPack data {data:#x} plus byte_offset {byte_offset} wraps past 2^64")
        if (nbytes and not data) or address + nbytes > ADDRESS_LIMIT:
            checked_span(name, data, address, nbytes)
        return DeviceArray(name, address, shape, strides, read_only, device_id, None, nbytes, deleter, managed)
    except BaseException:
        if deleter is not None:
            deleter(managed)
        raise


def _bf16_descr(descr: Any) -> bool:
    try:
        return [tuple(f) for f in descr] == BF16_DESCR
    except TypeError:
        return False


def from_cuda_array_interface(name: str, cai: Any, ndim: int) -> DeviceArray:
    if type(cai) is not dict:
        raise TypeError(f"{name}: __cuda_array_interface__ is a {type(cai).__name__}, not a dict")
    get = cai.get
    what = "CUDA array interface"
    version = get("version", 0)
    if type(version) is not int:
        version = integer(name, "CUDA array interface version", version, 0, INT64_MAX)
    typestr = get("typestr")
    descr = get("descr")
    if typestr not in BF16_TYPESTRS or (descr is not None and not _bf16_descr(descr)):
        raise TypeError(f"{name}: expected bfloat16 ({what} typestr {' or '.join(BF16_TYPESTRS)}), "
                        f"got typestr {typestr!r}" + (f" with descr {descr!r}" if descr is not None else ""))
    if get("mask") is not None:
        raise ValueError(f"{name}: masked arrays are not supported")

    data = get("data")
    if type(data) not in (tuple, list) or len(data) != 2:
        raise TypeError(f"{name}: {what} data must be a (pointer, read-only) pair, got {data!r}")
    address, read_only = data
    if type(address) is not int or address < 0 or address > UINT64_MAX:
        address = integer(name, "CUDA array interface data pointer", address, 0, UINT64_MAX)
    if not isinstance(read_only, int):
        raise TypeError(f"{name}: {what} read-only flag must be a bool, got {read_only!r}")

    shape = get("shape")
    if type(shape) not in (tuple, list):
        raise TypeError(f"{name}: {what} shape must be a tuple, got {shape!r}")
    if len(shape) != ndim:
        raise wrong_dimensions(name, ndim, f"shape {tuple(shape)}")
    for n in shape:
        if type(n) is not int or n < 0 or n > INT64_MAX:
            shape = integers(name, "CUDA array interface shape entry", shape, 0, INT64_MAX)
            break
    else:
        shape = tuple(shape)

    strides = get("strides")
    if strides is not None:
        if type(strides) not in (tuple, list) or len(strides) != ndim:
            raise ValueError(f"{name}: {what} strides {strides!r} do not have one entry per dimension of "
                             f"shape {shape}")
        strides = integers(name, "CUDA array interface stride", strides, INT64_MIN, INT64_MAX)
        if any(s % ELEMENT_BYTES for s in strides):
            raise ValueError(f"{name}: strides {strides} bytes are not whole bf16 elements")
        strides = tuple(s // ELEMENT_BYTES for s in strides)

    stream = get("stream") if version >= 3 else None
    if stream is not None:
        if type(stream) is not int or stream <= 0 or stream > UINT64_MAX:
            stream = integer(name, "CUDA array interface stream", stream, 0, UINT64_MAX)
        if stream == 0:
            raise ValueError(f"{name}: the {what} does not allow stream 0 "
                             "(1 is the legacy default stream, 2 the per-thread one)")
    nbytes = 2 * shape[0] * shape[1] if ndim == 2 else 2 * shape[0]
    if (nbytes and not address) or address + nbytes > ADDRESS_LIMIT:
        checked_span(name, address, address, nbytes)
    return DeviceArray(name, address, shape, strides, bool(read_only), None, stream, nbytes)


def device_array(name: str, obj: Any, consumer_stream: int, ndim: int) -> DeviceArray:
    """The argument `name`, of `ndim` dimensions, taken from whichever protocol `obj` has."""
    if hasattr(obj, "__dlpack__") and hasattr(obj, "__dlpack_device__"):
        return from_dlpack(name, obj, consumer_stream, ndim)
    try:
        cai = obj.__cuda_array_interface__
    except AttributeError:
        raise TypeError(f"{name}: expected a CUDA array exposing __dlpack__ or __cuda_array_interface__, "
                        f"got {type(obj).__name__}") from None
    except Exception as e:
        raise producer_error(name, "__cuda_array_interface__", e) from e
    return from_cuda_array_interface(name, cai, ndim)
