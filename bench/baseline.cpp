// The straightforward build that tokstrip is measured against: rebind the
// standard streams to each file with freopen and extract the token with >>.
// It holds the whole token in a std::string, so its time and memory grow
// with the token. Like tokstrip, it starts every index afresh.
#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    std::string s;
    char in[16];
    for (int i = 1; i <= 100; ++i) {
        std::snprintf(in, sizeof in, "%d.in", i);
        std::freopen(in, "r", stdin);
        std::cin.clear();
        s.clear();
        std::cin >> s;
        std::snprintf(in, sizeof in, ".%d.in", i);
        std::freopen(in, "w", stdout);
        std::cout << s << std::flush;
    }
}
