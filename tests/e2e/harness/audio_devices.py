"""The capture devices as PortAudio numbers them, read through PortAudio itself (ctypes), so that a
test can name a device index the way the program will see it."""

import ctypes
import ctypes.util
import os


class _DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("structVersion", ctypes.c_int),
        ("name", ctypes.c_char_p),
        ("hostApi", ctypes.c_int),
        ("maxInputChannels", ctypes.c_int),
        ("maxOutputChannels", ctypes.c_int),
        ("defaultLowInputLatency", ctypes.c_double),
        ("defaultLowOutputLatency", ctypes.c_double),
        ("defaultHighInputLatency", ctypes.c_double),
        ("defaultHighOutputLatency", ctypes.c_double),
        ("defaultSampleRate", ctypes.c_double),
    ]


def list_devices():
    """[(index, name, max_input_channels)] for every device of a fresh PortAudio instance.

    PortAudio prints ALSA and JACK noise on stderr while it probes; it is sent to /dev/null here."""
    library = ctypes.CDLL(ctypes.util.find_library("portaudio") or "libportaudio.so.2")
    library.Pa_GetDeviceInfo.restype = ctypes.POINTER(_DeviceInfo)
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    try:
        if library.Pa_Initialize() != 0:
            raise RuntimeError("Pa_Initialize failed")
        try:
            devices = []
            for index in range(library.Pa_GetDeviceCount()):
                info = library.Pa_GetDeviceInfo(index).contents
                devices.append((index, info.name.decode("utf-8", "replace"), info.maxInputChannels))
            return devices
        finally:
            library.Pa_Terminate()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def index_of(name):
    for index, device_name, inputs in list_devices():
        if device_name == name and inputs > 0:
            return index
    raise LookupError(f"no capture device named {name!r} in {list_devices()!r}")


if __name__ == "__main__":
    for entry in list_devices():
        print(*entry, sep="\t")
