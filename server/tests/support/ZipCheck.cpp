#include "ZipCheck.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::test {
namespace {

constexpr const char* kScript = R"PY(
import json, sys, zipfile
path, out = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
try:
    items = []
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            if out:
                z.extract(i, out)
            else:
                with z.open(i) as f:
                    while f.read(1 << 22):
                        pass
            items.append(dict(name=i.filename, size=i.file_size, compressed=i.compress_size, crc=i.CRC,
                              offset=i.header_offset, method=i.compress_type, date_time=list(i.date_time)))
    print(json.dumps(dict(ok=True, items=items)))
except Exception as e:
    print(json.dumps(dict(ok=False, error=repr(e))))
)PY";

} // namespace

ShellResult shell(const std::string& command)
{
    ShellResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ZipCheck checkWithPython(const std::string& zipPath, const std::string& extractTo)
{
    const std::string script = zipPath + ".check.py";
    std::ofstream(script) << kScript;
    const auto run =
        shell("python3 '" + script + "' '" + zipPath + "'" + (extractTo.empty() ? "" : " '" + extractTo + "'"));
    ::unlink(script.c_str());
    ZipCheck out;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(run.output);
    } catch (const std::exception&) {
        out.error = "python3 said: " + run.output;
        return out;
    }
    out.ok = j.value("ok", false);
    out.error = j.value("error", "");
    for (const auto& i : j.value("items", nlohmann::json::array())) {
        ZipItem item;
        item.name = i["name"];
        item.size = i["size"];
        item.compressedSize = i["compressed"];
        item.crc = i["crc"];
        item.headerOffset = i["offset"];
        item.method = i["method"];
        for (std::size_t k = 0; k < 6; ++k)
            item.dateTime[k] = i["date_time"][k];
        out.items.push_back(item);
    }
    return out;
}

} // namespace zelvo::test
