// Precompiled for the product's static libraries (cmake/Precompiled.cmake):
// the Boost headers that most of its files include through the foundation's
// transport and settings headers, and the standard headers around them. Only
// what is parsed more than once is worth keeping here; a file still includes
// what it uses itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/property_tree/ptree.hpp>
