// The clause kernels of src/core on torch tensors: which clauses 0/1 rows
// make true, and which lie wholly inside 0/1 mask rows, read straight from
// the tensors' memory. Each answers only inside the domain where it equals
// the dense torch formula exactly, and leaves everything else to it.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/signals.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

#include <algorithm>

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Size of one block, in output entries: the GIL is taken back and signals
// are looked at between blocks.
constexpr std::int64_t kBlockEntries = 1 << 25;

std::int64_t dimension(py::handle t, int axis) { return as_int64(t.attr("shape")[py::int_(axis)]); }

// A plain, dense, contiguous 2-D float32 tensor on the CPU that no gradient
// flows through: the only kind whose memory the kernels read.
bool is_plain_cpu_matrix(py::handle torch, py::handle t) {
    if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) return false;
    return t.attr("dtype").is(torch.attr("float32")) && t.attr("layout").is(torch.attr("strided")) &&
           py::str(t.attr("device").attr("type")).cast<std::string>() == "cpu" &&
           !py::bool_(t.attr("requires_grad")) && py::bool_(t.attr("is_contiguous")()) &&
           !py::bool_(t.attr("is_neg")()) && !py::bool_(t.attr("is_conj")()) &&
           py::int_(t.attr("dim")()).cast<long>() == 2;
}

// The tensor's memory through its numpy view, which shares it.
py::array numpy_view(py::handle t) { return py::reinterpret_borrow<py::array>(t.attr("numpy")()); }

int thread_count(py::handle torch) { return py::int_(torch.attr("get_num_threads")()).cast<int>(); }

template <typename T>
py::object torch_dtype(py::handle torch) {
    if constexpr (std::is_same_v<T, float>)
        return torch.attr("float32");
    else
        return torch.attr("int64");
}

template <typename T>
void fill_block(ClauseKernel kernel, const float* rows, std::int64_t count, std::int64_t bits,
                const core::ClauseLiterals& literals, T* out, int threads) {
    if constexpr (std::is_same_v<T, float>) {
        if (kernel == ClauseKernel::cover) return core::clause_cover(rows, count, bits, literals, out, threads);
    }
    core::clause_truth(rows, count, bits, literals, out, threads);
}

template <typename T>
std::optional<py::object> run_kernel(const ModuleGlobals& g, ClauseKernel kernel, py::handle values,
                                     const TensorLiterals& literals) {
    py::object torch = g["torch"];
    if (!is_plain_cpu_matrix(torch, values) || dimension(values, 1) != literals.bits) return std::nullopt;
    const std::int64_t rows = dimension(values, 0), bits = literals.bits, clauses = literals.literals.clauses;
    py::array view = numpy_view(values);
    const float* input = static_cast<const float*>(view.data());
    // One compare per entry of the rows.
    const bool zero_or_one =
        run_without_gil(double(rows) * bits, [&] { return core::all_zero_or_one(input, rows * bits); });
    if (!zero_or_one) return std::nullopt;

    py::object out = torch.attr("empty")(py::make_tuple(rows, clauses), py::arg("dtype") = torch_dtype<T>(torch));
    py::array out_view = numpy_view(out);
    T* target = static_cast<T*>(out_view.mutable_data());
    const int threads = thread_count(torch);
    const std::int64_t block = std::max<std::int64_t>(1, kBlockEntries / std::max<std::int64_t>(clauses, 1));
    for (std::int64_t first = 0; first < rows; first += block) {
        const std::int64_t count = std::min(block, rows - first);
        // k literal reads per clause of each row.
        run_without_gil(double(count) * clauses * literals.literals.k, [&] {
            fill_block(kernel, input + first * bits, count, bits, literals.literals, target + first * clauses,
                       threads);
        });
        check_signals();
    }
    return out;
}

}  // namespace

std::optional<TensorLiterals> tensor_literals(const ModuleGlobals& g, py::handle all_clauses, py::handle k) {
    py::object torch = g["torch"];
    if (!is_plain_cpu_matrix(torch, all_clauses)) return std::nullopt;
    if (!is_integer(k) || !compare(k, py::int_(1), Py_GE)) return std::nullopt;
    const std::optional<std::int64_t> literal_count = fitting_int64(k);
    if (!literal_count) return std::nullopt;
    const std::int64_t bits = dimension(all_clauses, 0), clauses = dimension(all_clauses, 1);
    py::array view = numpy_view(all_clauses);
    const float* matrix = static_cast<const float*>(view.data());
    const int threads = thread_count(torch);
    // One read per entry of the bits x clauses matrix.
    std::optional<core::ClauseLiterals> literals = run_without_gil(
        double(bits) * clauses, [&] { return core::clause_literals(matrix, bits, clauses, *literal_count, threads); });
    if (!literals) return std::nullopt;
    return TensorLiterals{std::move(*literals), bits};
}

std::optional<py::object> clause_values_int64(const ModuleGlobals& g, py::handle values,
                                              const TensorLiterals& literals) {
    return run_kernel<std::int64_t>(g, ClauseKernel::truth, values, literals);
}

std::optional<py::object> clause_values_float32(const ModuleGlobals& g, ClauseKernel kernel, py::handle values,
                                                const TensorLiterals& literals) {
    return run_kernel<float>(g, kernel, values, literals);
}

}  // namespace tovarin::tuning
