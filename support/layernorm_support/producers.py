"""Device arrays for the package's tests: the CPU stand-in's runtime loaded through ctypes, and two
small producers over its allocations, one for DLPack (versioned and legacy capsules) and one for
the CUDA array interface. Each producer records what its consumer asked of it."""

import array
import ctypes
import os

BF16 = (4, 16, 1)  # DLPack: kDLBfloat, 16 bits, 1 lane
CUDA = (2, 0)      # DLPack: kDLCUDA, device 0
MANAGED = (13, 0)  # DLPack: kDLCUDAManaged
READ_ONLY, IS_COPIED = 1 << 0, 1 << 1  # DLPack flags
HOST_TO_DEVICE, DEVICE_TO_HOST = 1, 2


class Launch(ctypes.Structure):  # standin_launch
    _fields_ = [("kernel", ctypes.c_char_p), ("grid", ctypes.c_uint * 3), ("block", ctypes.c_uint * 3),
                ("shared_bytes", ctypes.c_size_t), ("stream", ctypes.c_void_p), ("status", ctypes.c_int)]


class Standin:
    """The stand-in's libcudart.so.12, loaded before the package loads the library, so that the
    library binds to it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(os.path.abspath(path), mode=ctypes.RTLD_GLOBAL)
        c = self.lib
        c.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
        c.cudaFree.argtypes = [ctypes.c_void_p]
        c.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        c.cudaStreamCreate.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        c.cudaStreamDestroy.argtypes = [ctypes.c_void_p]
        c.cudaStreamBeginCapture.argtypes = [ctypes.c_void_p, ctypes.c_int]
        c.cudaStreamEndCapture.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        c.cudaEventCreate.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        c.cudaEventRecord.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        c.cudaEventDestroy.argtypes = [ctypes.c_void_p]
        c.cudaStreamWaitEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
        c.cudaGraphInstantiate.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p, ctypes.c_ulonglong]
        c.cudaGraphLaunch.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        c.cudaGraphExecDestroy.argtypes = [ctypes.c_void_p]
        c.cudaGraphDestroy.argtypes = [ctypes.c_void_p]
        c.standin_log_launches.restype = ctypes.c_size_t
        c.standin_log_launches.argtypes = [ctypes.POINTER(Launch), ctypes.c_size_t]
        c.standin_log_calls.restype = ctypes.c_size_t
        c.standin_log_calls.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]

    def check(self, status, what):
        if status != 0:
            raise RuntimeError(f"{what}: status {status}")

    def malloc(self, nbytes):
        p = ctypes.c_void_p()
        self.check(self.lib.cudaMalloc(ctypes.byref(p), nbytes), "cudaMalloc")
        return p.value

    def free(self, p):
        self.check(self.lib.cudaFree(p), "cudaFree")

    def upload(self, device, host):
        buf = (ctypes.c_char * len(host)).from_buffer(host) if len(host) else None
        self.check(self.lib.cudaMemcpy(device, buf, len(host) * host.itemsize, HOST_TO_DEVICE), "cudaMemcpy")

    def download(self, device, count):
        host = array.array("H", bytes(2 * count))
        if count:
            buf = (ctypes.c_char * (2 * count)).from_buffer(host)
            self.check(self.lib.cudaMemcpy(buf, device, 2 * count, DEVICE_TO_HOST), "cudaMemcpy")
        return host

    def stream(self):
        s = ctypes.c_void_p()
        self.check(self.lib.cudaStreamCreate(ctypes.byref(s)), "cudaStreamCreate")
        return s.value

    def synchronize(self):
        return self.lib.cudaDeviceSynchronize()

    # ---- stream capture

    def begin_capture(self, stream, mode=0):  # cudaStreamCaptureModeGlobal
        self.check(self.lib.cudaStreamBeginCapture(stream, mode), "cudaStreamBeginCapture")

    def end_capture(self, stream):
        """(status, graph) of cudaStreamEndCapture."""
        graph = ctypes.c_void_p()
        return self.lib.cudaStreamEndCapture(stream, ctypes.byref(graph)), graph.value

    def fork(self, origin, stream):
        """`stream` joins the capture of `origin` by waiting for an event recorded there."""
        event = ctypes.c_void_p()
        self.check(self.lib.cudaEventCreate(ctypes.byref(event)), "cudaEventCreate")
        self.check(self.lib.cudaEventRecord(event, origin), "cudaEventRecord")
        self.check(self.lib.cudaStreamWaitEvent(stream, event, 0), "cudaStreamWaitEvent")
        self.check(self.lib.cudaEventDestroy(event), "cudaEventDestroy")

    def replay(self, graph, stream):
        """Instantiates the graph, launches it on `stream` once and destroys both."""
        graph_exec = ctypes.c_void_p()
        self.check(self.lib.cudaGraphInstantiate(ctypes.byref(graph_exec), graph, 0), "cudaGraphInstantiate")
        self.check(self.lib.cudaGraphLaunch(graph_exec, stream), "cudaGraphLaunch")
        self.check(self.lib.cudaGraphExecDestroy(graph_exec), "cudaGraphExecDestroy")
        self.check(self.lib.cudaGraphDestroy(graph), "cudaGraphDestroy")

    def clear_error(self):
        return self.lib.cudaGetLastError()

    def launches(self):
        n = self.lib.standin_log_launches(None, 0)
        entries = (Launch * max(n, 1))()
        self.lib.standin_log_launches(entries, n)
        return [(e.kernel.decode(), e.stream or 0, e.status) for e in entries[:n]]

    def calls(self):
        n = self.lib.standin_log_calls(None, 0)
        names = (ctypes.c_char_p * max(n, 1))()
        self.lib.standin_log_calls(names, n)
        return [name.decode() for name in names[:n]]

    def clear_log(self):
        self.lib.standin_log_clear()


class Buffer:
    """A stand-in allocation holding bf16 values (as their bits), with slack on both sides."""

    def __init__(self, standin, values, offset_bytes=0):
        self.standin = standin
        self.count = len(values)
        self.base = standin.malloc(2 * self.count + offset_bytes + 256)
        self.address = self.base + offset_bytes
        standin.upload(self.address, array.array("H", values))

    def read(self):
        return self.standin.download(self.address, self.count)

    def close(self):
        self.standin.free(self.base)


# The library's entry point, tovrane_layernorm_bias_cuda, as a C function type.
ENTRY_POINT = ctypes.CFUNCTYPE(ctypes.c_int, *[ctypes.c_void_p] * 4, ctypes.c_int64, ctypes.c_int64, ctypes.c_int,
                               ctypes.c_void_p, ctypes.c_double)


# ---- DLPack ------------------------------------------------------------------------------------

class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


LegacyDeleter = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", LegacyDeleter)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


VersionedDeleter = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))
DLManagedTensorVersioned._fields_ = [("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p),
                                     ("deleter", VersionedDeleter), ("flags", ctypes.c_uint64),
                                     ("dl_tensor", DLTensor)]

# A private handle on the C API, so that the argument types set here are this module's alone.
_python = ctypes.PyDLL(None)
_capsule_new = _python.PyCapsule_New
_capsule_new.restype, _capsule_new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_valid = _python.PyCapsule_IsValid
_capsule_valid.restype, _capsule_valid.argtypes = ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]
_capsule_pointer = _python.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]
CapsuleDestructor = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
VERSIONED, LEGACY = b"dltensor_versioned", b"dltensor"


class DLPackArray:
    """A DLPack producer that hands out versioned capsules when asked for DLPack 1.x, legacy ones
    otherwise. `exported` counts capsules made, `deleted` tensors deleted (by whoever owned them)."""

    def __init__(self, buffer, shape, *, dtype=BF16, device=CUDA, strides=None, read_only=False, copied=False,
                 version=(1, 0), tensor=None, raises=None):
        """`tensor` overrides DLTensor fields as exported (ndim, data, byte_offset, device, shape as a
        NULL pointer); `raises` is an exception that __dlpack__ raises instead of exporting; `copied`
        flags the export as a copy."""
        self.buffer, self.shape, self.dtype, self.device = buffer, tuple(shape), dtype, device
        self.strides, self.version = strides, version
        self.flags = (READ_ONLY if read_only else 0) | (IS_COPIED if copied else 0)
        self.tensor, self.raises = dict(tensor or {}), raises
        self.streams = []  # the stream argument of every __dlpack__ call
        self.copies = []  # and its copy argument
        self.exported = self.deleted = 0
        self._live = {}  # address of a managed tensor -> what it points to
        self._legacy_deleter = LegacyDeleter(self._delete)
        self._versioned_deleter = VersionedDeleter(self._delete)
        self._destructor = CapsuleDestructor(self._capsule_destroyed)

    def __dlpack_device__(self):
        return self.device

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        self.streams.append(stream)
        self.copies.append(copy)
        if self.raises is not None:
            raise self.raises
        return self._export(versioned=max_version is not None and max_version[0] >= 1)

    def _export(self, versioned):
        n = len(self.shape)
        shape = (ctypes.c_int64 * max(n, 1))(*self.shape)
        strides = (ctypes.c_int64 * max(n, 1))(*self.strides) if self.strides is not None else None
        fields = dict(data=self.buffer.address, device=self.device, ndim=n, byte_offset=0, shape=shape)
        fields.update(self.tensor)
        tensor = DLTensor(fields["data"], DLDevice(*fields["device"]), fields["ndim"], DLDataType(*self.dtype),
                          ctypes.cast(fields["shape"], ctypes.POINTER(ctypes.c_int64)),
                          ctypes.cast(strides, ctypes.POINTER(ctypes.c_int64)) if strides else None,
                          fields["byte_offset"])
        if versioned:
            managed = DLManagedTensorVersioned(DLPackVersion(*self.version), None, self._versioned_deleter,
                                               self.flags, tensor)
        else:
            managed = DLManagedTensor(tensor, None, self._legacy_deleter)
        address = ctypes.addressof(managed)
        self._live[address] = (managed, shape, strides)
        self.exported += 1
        destructor = ctypes.cast(self._destructor, ctypes.c_void_p)
        return _capsule_new(address, VERSIONED if versioned else LEGACY, destructor)

    def _delete(self, managed_pointer):
        address = ctypes.cast(managed_pointer, ctypes.c_void_p).value
        if self._live.pop(address, None) is None:
            raise AssertionError("a DLPack tensor deleted twice")
        self.deleted += 1

    def _capsule_destroyed(self, capsule):
        # Not taken over by a consumer: the capsule still owns its tensor.
        for name in (VERSIONED, LEGACY):
            if _capsule_valid(capsule, name):
                self._delete(ctypes.c_void_p(_capsule_pointer(capsule, name)))


class LegacyDLPackArray(DLPackArray):
    """A producer from before DLPack 1.0: __dlpack__ takes no max_version."""

    def __dlpack__(self, stream=None):
        self.streams.append(stream)
        return self._export(versioned=False)


# ---- the CUDA array interface ----------------------------------------------------------------------

class CudaArray:
    """A CUDA array interface (v3) producer; `stream` is the stream its pending work is on."""

    def __init__(self, buffer, shape, *, typestr="<V2", descr=None, strides=None, read_only=False, stream=None,
                 version=3, fields=None):
        """`fields` replaces or adds entries of the interface as given, however malformed."""
        self.interface = {"shape": tuple(shape), "typestr": typestr, "data": (buffer.address, read_only),
                          "strides": strides, "version": version}
        if descr is not None:
            self.interface["descr"] = descr
        if version >= 3:
            self.interface["stream"] = stream
        self.interface.update(fields or {})

    @property
    def __cuda_array_interface__(self):
        return dict(self.interface)


class Stream:
    """Stream objects of the three conventions `stream=` accepts."""

    class CudaCore:
        def __init__(self, handle):
            self.handle = handle

        def __cuda_stream__(self):
            return (0, self.handle)

    class Torch:
        def __init__(self, handle):
            self.cuda_stream = handle

    class CuPy:
        def __init__(self, handle):
            self.ptr = handle
