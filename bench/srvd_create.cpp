// srvd_create: creates COUNT processes one after the other on one kept-alive connection
// and prints the latency of a creation (median, 90th percentile, in microseconds).
//
//   srvd_create PORT COUNT

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: srvd_create PORT COUNT\n");
        return 2;
    }
    httplib::Client client("127.0.0.1", std::atoi(argv[1]));
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const int count = std::atoi(argv[2]);
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.Post("/processes", R"({"name":"bench","type":"Vorn","params":"x"})", "application/json");
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "creation %d failed\n", i);
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("creations=%d median_us=%.0f p90_us=%.0f\n", count, micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    return 0;
}
