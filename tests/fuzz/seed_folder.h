// The folder a seed generator writes its corpus into, one file per seed.
// Usage of every generator: PROGRAM DIR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

class SeedFolder {
public:
    SeedFolder(int argc, char** argv)
    {
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "seeds");
            std::exit(2);
        }
        dir_ = argv[1];
    }
    ~SeedFolder() { std::printf("%d seeds written to %s\n", written_, dir_.c_str()); }

    void Save(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir_.c_str(), name.c_str());
            std::exit(1);
        }
        ++written_;
    }

private:
    std::string dir_;
    int written_ = 0;
};
