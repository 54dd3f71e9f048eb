// Settings record of livesep and the hand-shake values shared by the streaming loop and the worker.
#pragma once

#include <atomic>
#include <vector>

// Values of OPTION::ica_state; every write is made under g_state_mutex, reads are unlocked.
enum {
  STATE_STOP = -1,       // streaming loop: the worker must end
  STATE_IDLE = 0,        // the worker waits
  STATE_LEARN = 1,       // worker: learning on its current block
  STATE_NEXT_BLOCK = 2,  // streaming loop: a new block is complete in the spectrum ring
  STATE_RESET = 4,       // streaming loop: operator asks for the initial matrices
  STATE_STOPPED = 999,   // worker, as its last act
};

enum { OPTION_TEXT_SIZE = 4096 };  // bytes of a text setting, terminator included

// Values of OPTION::algorithm: the learning method.
enum {
  ALG_INFOMAX = 0,  // block-wise infomax on the worker thread
  ALG_AUXIVA = 1,   // online AuxIVA, updated on every frame in the streaming loop
};

struct OPTION {
  int in_channels;
  int out_channels;
  int sample_freq;          // Hz
  int fft_size;             // samples
  int window_size;          // samples per channel
  int window_shift;         // samples per channel
  std::vector<double> mic_pos;  // metres, 9 entries
  double stepsize;
  int quiet;
  char init_matrix[OPTION_TEXT_SIZE];
  int solve_perm;           // 0 none, 1 DOA, 2 power
  char device[OPTION_TEXT_SIZE];
  int frame_samples;        // interleaved samples in one analysis frame
  int read_size;            // interleaved samples per device read and write (one hop)
  int read_bytes;
  int ring_size;            // samples in each audio ring (a power of two)
  int ring_bytes;
  double block_len;         // seconds
  double block_pow_thres;
  int frames_per_block;
  int frames_per_ring;
  std::atomic<int> ica_state;
  int reset_blocks;
  bool with_gui;
  int algorithm = ALG_INFOMAX;  // ALG_*
  double forgetting = 0.995;    // auxiva: weight of the past covariance per frame
  int synthesis = 0;            // auxiva: SYNTH_* of live_synthesis.h, how ICA mode resynthesises
  int wpe_taps = 0;             // frames predicting each frame's late reverberation (0: none)
  int wpe_delay = 2;            // frames from a frame to the newest one predicting it
  double dry_share = 5.0;       // per cent of the energy the prediction would take below which
                                // the room is dry and it takes nothing (0: always all of it)
};

class COSS;

// The block length livesep starts with (-b), seconds.
constexpr double kDefaultBlockLen = 1.5;

// Command line and device set-up (livesep.cpp). show_defaults, show_help and show_version print to
// standard error and end the program; show_options prints the settings to standard output.
void set_default_option(OPTION* opt);
int parse_cmdline(OPTION* opt, int argc, char** argv);
int check_settings(const OPTION* opt);  // 0, or 1 after one line naming the bad setting
void set_device_params(OPTION* opt);
// The frames of a block of `seconds` at opt's rate and window (frames_per_block for -b).
inline int frames_in_block(const OPTION* opt, double seconds) {
  return static_cast<int>(opt->sample_freq * seconds / (opt->window_size * 0.5) - 1);
}
void show_options(OPTION* opt);
void show_defaults();
void show_help();
void show_help(const char* msg);
void show_version();
void init_device(COSS* dev, OPTION* opt);
