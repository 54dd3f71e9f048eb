// Thin wrapper of one OSS digital audio device: every method is one system call.
#pragma once

class COSS {
 public:
  COSS();
  ~COSS();
  COSS(const COSS&) = delete;             // a copy would close the descriptor twice
  COSS& operator=(const COSS&) = delete;

  int open_as_duplex(const char* path);   // descriptor, or a negative value
  int open_as_read(const char* path);
  int open_as_write(const char* path);
  int set_fragment_size(int request);     // 0, or -1
  int get_fragment_size();                // bytes, or -1
  int set_fmt(int format);
  int set_sampling_rate(int rate);
  int set_channel(int channels);
  int init_dsp(int format, int rate, int channels);
  int read(void* buf, unsigned int bytes);
  int write(void* buf, unsigned int bytes);
  int sync();
  int close();

  int fd;  // the open device, -1 while none is open
};
