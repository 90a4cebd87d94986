// Writes the new-mail sound: a short two-tone chime (a high and a lower bell-like note) as a
// mono 16-bit PCM WAV file, the format the sound player reads.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {
void Put16(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<unsigned char>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void Tag(std::vector<unsigned char>& out, const char* t) { out.insert(out.end(), t, t + 4); }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.wav\n", argv[0]);
        return 2;
    }
    const int rate = 22050;
    const double pi = 3.14159265358979323846;
    // Two notes, E6 then C6, each struck and left to ring out; the second starts while the
    // first still sounds.
    struct Note {
        double freq, start, length;
    };
    const Note notes[] = {{1318.51, 0.0, 0.55}, {1046.50, 0.22, 0.65}};
    const double total = 0.9;
    const int n = int(total * rate);
    std::vector<double> mix(size_t(n), 0.0);
    for (const Note& note : notes) {
        int first = int(note.start * rate), count = int(note.length * rate);
        for (int i = 0; i < count && first + i < n; ++i) {
            double t = double(i) / rate;
            double attack = t < 0.004 ? t / 0.004 : 1.0;  // no click at the strike
            double decay = std::exp(-t * 6.0);
            double tail = i > count - 400 ? double(count - i) / 400 : 1.0;  // ends at zero
            double v =
                std::sin(2 * pi * note.freq * t) + 0.3 * std::sin(2 * pi * 2 * note.freq * t) * std::exp(-t * 10.0);
            mix[size_t(first + i)] += 0.35 * attack * decay * tail * v;
        }
    }
    std::vector<unsigned char> pcm;
    for (double v : mix) {
        double c = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
        Put16(pcm, uint16_t(int16_t(std::lround(c * 32767))));
    }
    std::vector<unsigned char> out;
    Tag(out, "RIFF");
    Put32(out, uint32_t(36 + pcm.size()));
    Tag(out, "WAVE");
    Tag(out, "fmt ");
    Put32(out, 16);
    Put16(out, 1);  // PCM
    Put16(out, 1);  // mono
    Put32(out, rate);
    Put32(out, rate * 2);  // bytes per second
    Put16(out, 2);         // bytes per frame
    Put16(out, 16);        // bits per sample
    Tag(out, "data");
    Put32(out, uint32_t(pcm.size()));
    out.insert(out.end(), pcm.begin(), pcm.end());
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
