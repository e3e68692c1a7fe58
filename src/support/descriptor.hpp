#pragma once

namespace support {

// An open file descriptor, closed when the object ends, whichever way the
// code that opened it is left.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return _fd; }

private:
    int _fd;
};

}  // namespace support
