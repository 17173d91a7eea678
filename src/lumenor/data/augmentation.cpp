// Data augmentation: seeded quantum-aware perturbations of batches of state-like vectors,
// Albumentations image pipelines, their combination and chains, and a factory.
//
// Every random number of a QuantumAugmentation comes from its own numpy RandomState, drawn
// through numpy in a fixed order; float64 and complex128 batches are then perturbed by the
// core's kernels (lumenor/core/augment.hpp), any other array through numpy itself.
#include "lumenor/kit/kit.hpp"

#include "lumenor/core/augment.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::data_augmentation {

using cplx = std::complex<double>;

nb::handle np() { return kit::import_cached("numpy"); }

/// The three transforms as defined on QuantumAugmentation; `apply` skips its defensive copy
/// when the first transform that runs is one of these (they never write their input).
kit::OwnMethod own_transforms[3];

// ---------------------------------------------------------------------------------------------
// Batches the core perturbs natively

/// A C-contiguous float64 or complex128 numpy array (exactly numpy.ndarray: subclasses such
/// as numpy.matrix redefine the operators and go through numpy).
struct Batch {
    // Tells which element type `data` points to; `perturbed` picks its template instance from it,
    // so it must agree with the dtype of the array.
    bool complex = false;
    // Borrowed from the numpy array: the view it was read from ends with `native_batch`, so the
    // pointer is good only while the caller still holds that array.
    const void *data = nullptr;
    core::index_t rows = 1, cols = 0;  ///< rows of a 2-D batch; otherwise one row of every value
    bool matrix = false;               ///< exactly two dimensions
};

// Describes `data` for the core's kernels, or returns nullopt, which is no error but sends the
// caller down its numpy path. A float32, complex64 or integer array, a strided one and an ndarray
// subclass all end up there.
std::optional<Batch> native_batch(nb::handle data) {
    if (Py_TYPE(data.ptr()) != (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr())
        return std::nullopt;
    nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> a;
    // `false` forbids conversion, so a strided or Fortran-ordered array is refused instead of
    // copied. A converted copy would die with `a` and leave `Batch::data` dangling.
    if (!nb::try_cast(data, a, false))
        return std::nullopt;
    Batch b;
    if (a.dtype() == nb::dtype<double>())
        b.complex = false;
    else if (a.dtype() == nb::dtype<cplx>())
        b.complex = true;
    else
        return std::nullopt;
    b.data = a.data();
    // Only a 2-D array has rows of its own. Shape (4, 3) gives rows 4 and cols 3, while shapes
    // (5,) and (2, 3, 4) give a single row of 5 and of 24 values.
    b.matrix = a.ndim() == 2;
    if (b.matrix) {
        b.rows = (core::index_t) a.shape(0);
        b.cols = (core::index_t) a.shape(1);
    } else {
        b.rows = 1;
        b.cols = (core::index_t) a.size();
    }
    return b;
}

/// The draws of one perturbation as a float64 buffer (numpy returns fresh C-contiguous arrays).
const double *draws_of(nb::handle drawn) {
    // The ndarray view is a temporary; the pointer stays good because the caller keeps `drawn`
    // alive until the kernel has run.
    return nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(drawn).data();
}

/// A new array of the batch's shape and element type, filled by the core's fused pass.
template <typename T>
nb::object perturbed(nb::handle data, const Batch &b, const core::augment::Draws &d) {
    // The shape is read again from the array because `Batch` keeps only rows and cols: a (2, 3, 4)
    // input is perturbed as one row of 24 values but must come back as (2, 3, 4).
    nb::tuple shape = nb::borrow<nb::tuple>(LUMENOR_GET(data, "shape"));
    const size_t ndim = (size_t) PyTuple_GET_SIZE(shape.ptr());
    std::vector<size_t> dims(ndim);
    for (size_t i = 0; i < ndim; ++i)
        dims[i] = nb::cast<size_t>(shape[i]);
    const core::index_t n = b.rows * b.cols;
    // `new T[...]` leaves doubles uninitialised, so the kernel has to write all n values. An empty
    // batch still allocates one element.
    std::unique_ptr<T[]> buf(new T[n > 0 ? n : 1]);
    {
        // Inside this scope only raw pointers and plain numbers are used. The Python shape is read
        // before it, and the capsule and array are made after it closes; keep Python calls out of
        // it.
        kit::Unlocked released;
        const T *in = static_cast<const T *>(b.data);
        if (n >= (core::index_t{1} << 16)) {
            // From 65536 values on the work is split, with a grain counted in rows and worth about
            // 32768 values. A 4096 x 16 batch has exactly 65536 values and gets a grain of 32768 /
            // 16 = 2048 rows; with more than 32768 columns the quotient is 0 and is raised to 1.
            const core::index_t grain = std::max<core::index_t>(
                1, (core::index_t{1} << 15) / std::max<core::index_t>(1, b.cols));
            core::augment::perturb(in, buf.get(), b.rows, b.cols, d, core::ThreadedFor(0, grain));
        } else {
            core::augment::perturb(in, buf.get(), b.rows, b.cols, d);
        }
    }
    // Ownership moves from the unique_ptr to the capsule, which the numpy array keeps as its
    // owner, so the buffer is freed with the last reference to the array. The deleter must use
    // `delete[]` on the same T that was allocated.
    T *raw = buf.release();
    nb::capsule owner(raw, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    return nb::ndarray<nb::numpy, T>(raw, ndim, dims.data(), owner).cast();
}

// Turns the runtime flag into the element type. `Batch::data` is a void pointer, so nothing after
// this point would notice a wrong choice.
nb::object perturbed(nb::handle data, const Batch &b, const core::augment::Draws &d) {
    return b.complex ? perturbed<cplx>(data, b, d) : perturbed<double>(data, b, d);
}

// ---------------------------------------------------------------------------------------------
// QuantumAugmentation

nb::object rng_of(nb::handle self) { return LUMENOR_GET(self, "rng"); }

/// `rng.uniform(-r, r, size=size)` with r the attribute `range` as it is now.
nb::object uniform_draw(nb::handle self, const char *range, nb::handle size) {
    nb::object r = self.attr(range);
    // Negated through Python's number protocol, since the attribute may have been replaced after
    // construction by something other than a float. A range of 0.1 draws from -0.1 up to 0.1.
    nb::object low = nb::steal(kit::check(PyNumber_Negative(r.ptr())));
    return rng_of(self).attr("uniform")(low, r, "size"_a = size);
}

// Stores each setting as an ordinary Python attribute. The transforms read them again on each
// call, so assigning to `probability` or a range later changes the next `apply`.
void quantum_init(nb::handle self, kit::Float<"phase_shift_range", 0.1> phase_shift_range,
                  kit::Float<"amplitude_noise", 0.01> amplitude_noise,
                  kit::Float<"rotation_range", 0.1> rotation_range,
                  kit::Float<"probability", 0.5> probability,
                  kit::Int<"random_seed", kit::none> random_seed) {
    LUMENOR_SET(self, "phase_shift_range", nb::float_(phase_shift_range.value));
    LUMENOR_SET(self, "amplitude_noise", nb::float_(amplitude_noise.value));
    LUMENOR_SET(self, "rotation_range", nb::float_(rotation_range.value));
    LUMENOR_SET(self, "probability", nb::float_(probability.value));
    // All draws come from this one generator, so a given integer seed and the same sequence of
    // calls repeat the same perturbations. With None, numpy seeds the generator from the operating
    // system.
    LUMENOR_SET(self, "rng", kit::import_cached("numpy.random", "RandomState")(random_seed.object));
    kit::logger().info(
        "Initialized QuantumAugmentation: phase_shift={}, amplitude_noise={}, rotation={}",
        LUMENOR_GET(self, "phase_shift_range"), LUMENOR_GET(self, "amplitude_noise"),
        LUMENOR_GET(self, "rotation_range"));
}

// Draws one shift per element before choosing between kernel and numpy, so both routes take the
// same numbers from `rng` and leave it in the same state.
nb::object phase_shift(nb::handle self, kit::Any<"data"> data) {
    nb::object shifts = uniform_draw(self, "phase_shift_range", LUMENOR_GET(data.object, "shape"));
    if (auto b = native_batch(data.object)) {
        core::augment::Draws d;
        d.shifts = draws_of(shifts);
        return perturbed(data.object, *b, d);
    }
    // Reached by arrays the kernel does not take, such as complex64 or float32. Multiplying by
    // exp(i·shift) turns a complex value and keeps its modulus; real data take the shift as an
    // addition, so 2.0 with shift 0.05 becomes 2.05 and the factors play no part.
    nb::object factors =
        np().attr("exp")(nb::steal(kit::check(PyComplex_FromDoubles(0.0, 1.0))) * shifts);
    if (nb::cast<bool>(np().attr("iscomplexobj")(data.object)))
        return data.object * factors;
    return data.object + shifts;
}

// Adds one real normal draw per element, which leaves the imaginary part of complex data as it was
// until the rows are rescaled. The draw comes before the choice of route, as in `phase_shift`.
nb::object amplitude_noise(nb::handle self, kit::Any<"data"> data) {
    nb::object noise = rng_of(self).attr("normal")(0, LUMENOR_GET(self, "amplitude_noise"),
                                                   "size"_a = LUMENOR_GET(data.object, "shape"));
    if (auto b = native_batch(data.object)) {
        core::augment::Draws d;
        d.noise = draws_of(noise);
        // Same rule as the `ndim == 2` test on the numpy path below: only a 2-D array has rows to
        // bring back to unit length. The two conditions must change together.
        d.renormalise = b->matrix;
        return perturbed(data.object, *b, d);
    }
    nb::object noisy = data.object + noise;
    if (nb::cast<int64_t>(LUMENOR_GET(data.object, "ndim")) == 2) {
        // `keepdims` gives the norms the shape (rows, 1), so the division broadcasts along each
        // row. A noisy row (3, 4) has norm 5 and becomes (0.6, 0.8).
        nb::object norms =
            np().attr("linalg").attr("norm")(noisy, "axis"_a = 1, "keepdims"_a = true);
        // A norm of 0 is replaced by 1 before dividing; 0 / 0 would otherwise fill an all-zero row
        // with NaN.
        nb::object zero =
            nb::steal(kit::check(PyObject_RichCompare(norms.ptr(), nb::int_(0).ptr(), Py_EQ)));
        norms = np().attr("where")(zero, 1, norms);
        noisy = noisy / norms;
    }
    return noisy;
}

// Draws one angle per entry of the first axis, then turns columns 0 and 1 of each row by that
// row's angle. Zero-dimensional data have no first axis, so reading shape[0] raises IndexError.
nb::object random_rotation(nb::handle self, kit::Any<"data"> data) {
    nb::object shape = LUMENOR_GET(data.object, "shape");
    nb::object rows = nb::steal(kit::check(PySequence_GetItem(shape.ptr(), 0)));
    nb::object angles = uniform_draw(self, "rotation_range", rows);
    // Tested after the draw, so `rng` moves on by shape[0] angles even when there is nothing to
    // rotate. The `||` also matters: shape[1] is read only once the array is known to be 2-D.
    if (nb::cast<int64_t>(LUMENOR_GET(data.object, "ndim")) != 2 ||
        nb::cast<int64_t>(nb::steal(kit::check(PySequence_GetItem(shape.ptr(), 1)))) < 2)
        return data.object;
    if (auto b = native_batch(data.object)) {
        core::augment::Draws d;
        d.angles = draws_of(angles);
        return perturbed(data.object, *b, d);
    }
    // Starts from a copy so that columns 2 and up carry over unchanged and the caller's array is
    // not written.
    nb::object rotated = data.object.attr("copy")();
    nb::object c = np().attr("cos")(angles), s = np().attr("sin")(angles);
    // The Python index `[:, 0]`, written as a tuple of a full slice and a column number.
    nb::object col0 = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0);
    nb::object col1 = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 1);
    // Both columns are taken from the input, not from `rotated`. Column 1 needs the old x0, which
    // the assignment to column 0 would already have overwritten. A row (1, 0) turned by 0.1
    // becomes about (0.995, 0.0998).
    nb::object x0 = data.object[col0], x1 = data.object[col1];
    rotated[col0] = c * x0 - s * x1;
    rotated[col1] = s * x0 + c * x1;
    return rotated;
}

// Runs the transforms in the order of `own_transforms`, feeding each the result of the one before.
// The gate for a transform is drawn just before that transform's own numbers, and a skipped
// transform draws nothing more, so reordering any of this changes every seeded result.
nb::object quantum_apply(nb::handle self, kit::Any<"data"> data) {
    nb::object rng = rng_of(self);
    nb::object augmented;
    for (int i = 0; i < 3; ++i) {
        nb::object gate = rng.attr("rand")();
        // `rand()` lies in [0, 1), and the comparison is strict: probability 1 runs every
        // transform and probability 0 runs none. A failed comparison gives -1, which `check` is
        // there to catch before it could count as true.
        if (!kit::check(PyObject_RichCompareBool(gate.ptr(), LUMENOR_GET(self, "probability").ptr(),
                                                 Py_LT)))
            continue;
        // Only the first transform that runs receives the caller's array. An override in a
        // subclass might write to its argument, so it gets a copy; later transforms receive the
        // previous result and need no such step.
        if (!augmented.is_valid())
            augmented = own_transforms[i].is_own(self) ? data.object : data.object.attr("copy")();
        // Called by name on `self` and not through the C++ function, so that a subclass's override
        // is the one that runs.
        augmented = self.attr(nb::handle(own_transforms[i].name()))(augmented);
    }
    // No gate opened: the caller still gets an array of its own, which it can modify without
    // touching the input.
    return augmented.is_valid() ? augmented : data.object.attr("copy")();
}

// ---------------------------------------------------------------------------------------------
// ClassicalAugmentation

bool equals(nb::handle a, const char *text) {
    // Uses Python's `==`, so a list entry of another type, such as the number 3, matches no name
    // instead of raising.
    return kit::check(PyObject_RichCompareBool(a.ptr(), nb::str(text).ptr(), Py_EQ)) == 1;
}

// Composes the pipeline from one of two sources. A non-empty `albumentations_config` wins, and
// then `transforms` and `probability` are not consulted; each transform takes its settings from
// its own entry. `self.pipeline` is assigned last, so a constructor that raises leaves the old
// value in place.
void build_pipeline(nb::handle self, kit::Any<"A"> package) {
    nb::handle A = package.object;
    nb::list built;
    nb::object config = LUMENOR_GET(self, "albumentations_config");
    if (PyDict_Check(config.ptr()) && PyDict_GET_SIZE(config.ptr()) > 0) {
        nb::handle dict_type = (PyObject *) &PyDict_Type;
        for (auto &[name, params] : kit::dict_items(config)) {  // the constructors run Python code
            // `getattr` with a default of None: a class name the package does not have is skipped
            // without an error.
            nb::object cls = nb::steal(kit::check(
                PyObject_CallFunctionObjArgs(kit::import_cached("builtins", "getattr").ptr(),
                                             A.ptr(), name.ptr(), Py_None, nullptr)));
            if (cls.is_none())
                continue;
            // PyObject_Call needs a real dict for its keywords. Building a new one accepts any
            // mapping or key/value pairs and keeps the call away from the user's own config
            // object.
            nb::object keywords = dict_type(params);
            built.append(
                nb::steal(kit::check(PyObject_Call(cls.ptr(), nb::tuple().ptr(), keywords.ptr()))));
        }
    } else {
        // One probability serves every transform in this branch. List order becomes pipeline
        // order, a repeated name is added twice, and a name that matches no case below is skipped
        // silently.
        nb::object p = LUMENOR_GET(self, "probability");
        for (nb::handle name : LUMENOR_GET(self, "transforms")) {
            if (equals(name, "horizontal_flip"))
                built.append(A.attr("HorizontalFlip")("p"_a = p));
            else if (equals(name, "vertical_flip"))
                built.append(A.attr("VerticalFlip")("p"_a = p));
            else if (equals(name, "rotate"))
                built.append(A.attr("Rotate")("limit"_a = 15, "p"_a = p));
            else if (equals(name, "brightness"))
                built.append(A.attr("RandomBrightnessContrast")("brightness_limit"_a = 0.2,
                                                                "contrast_limit"_a = 0, "p"_a = p));
            else if (equals(name, "contrast"))
                built.append(A.attr("RandomBrightnessContrast")(
                    "brightness_limit"_a = 0, "contrast_limit"_a = 0.2, "p"_a = p));
            else if (equals(name, "gaussian_noise"))
                // A variance of 10 to 50 on the 0-255 scale, as the standard deviation in [0, 1].
                built.append(
                    A.attr("GaussNoise")("std_range"_a = nb::make_tuple(std::sqrt(10.0) / 255.0,
                                                                        std::sqrt(50.0) / 255.0),
                                         "p"_a = p));
            else if (equals(name, "blur"))
                built.append(A.attr("Blur")("blur_limit"_a = 3, "p"_a = p));
        }
    }
    LUMENOR_SET(self, "pipeline", A.attr("Compose")(built));
}

// The settings are stored before `_build_pipeline` is called, because that method reads
// `albumentations_config`, `transforms` and `probability` from the instance.
void classical_init(nb::handle self, kit::List<"transforms", kit::none> transforms,
                    kit::Dict<"albumentations_config", kit::none> albumentations_config,
                    kit::Float<"probability", 0.5> probability) {
    // An empty list counts as not given and also selects the two defaults.
    if (!transforms.is_none() && PyList_GET_SIZE(transforms.object.ptr()) > 0) {
        LUMENOR_SET(self, "transforms", transforms.object);
    } else {
        nb::list defaults;
        defaults.append("horizontal_flip");
        defaults.append("rotate");
        LUMENOR_SET(self, "transforms", defaults);
    }
    LUMENOR_SET(self, "albumentations_config", albumentations_config.object);
    LUMENOR_SET(self, "probability", nb::float_(probability.value));
    // Set before the import is tried, so the attribute exists for `classical_apply` even when no
    // pipeline gets built.
    LUMENOR_SET(self, "pipeline", nb::none());
    try {
        nb::object A = nb::module_::import_("albumentations");
        // Set ahead of the build; an ImportError raised while building lands in the same handler,
        // which turns the flag back to false.
        LUMENOR_SET(self, "albumentations_available", nb::bool_(true));
        self.attr("_build_pipeline")(A);
    } catch (nb::python_error &e) {
        // Only a failed import is tolerated. A wrong transform parameter, for instance, raises
        // another kind of error, which leaves the constructor.
        if (!e.matches(PyExc_ImportError))
            throw;
        kit::logger().warning(
            "albumentations not available. Install with: pip install albumentations");
        LUMENOR_SET(self, "albumentations_available", nb::bool_(false));
    }
    kit::logger().info("Initialized ClassicalAugmentation with transforms: {!r}",
                       LUMENOR_GET(self, "transforms"));
}

/// An 8-bit numpy array of the image's shape, from a C++ buffer.
nb::object uint8_array(std::unique_ptr<uint8_t[]> buf, const std::vector<size_t> &dims) {
    // The capsule takes over the buffer and frees it when the numpy array goes, as in `perturbed`.
    uint8_t *raw = buf.release();
    nb::capsule owner(raw, [](void *p) noexcept { delete[] static_cast<uint8_t *>(p); });
    return nb::ndarray<nb::numpy, uint8_t>(raw, dims.size(), dims.data(), owner).cast();
}

// Converts with the core's kernels, or returns nullopt to leave the image to numpy. T must be the
// dtype of `a`, and the caller passes only non-empty images, since an empty one has no maximum.
template <typename T>
std::optional<nb::object>
native_eight_bits(nb::handle image, const nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> &a) {
    const T *x = static_cast<const T *>(a.data());
    const core::index_t n = (core::index_t) a.size();
    const double top = core::augment::max_value(x, n);
    if (std::isnan(top))
        return std::nullopt;  // numpy's own casts, with its warnings
    // The largest value alone decides the scale. A float image peaking at 0.8 is read as [0, 1]
    // and one peaking at 200.0 as [0, 255]. A uint8 mask of zeros and ones has maximum 1, so it is
    // scaled too.
    const bool scale = top <= 1.0;
    if (!scale && std::is_same_v<T, uint8_t>)
        return nb::borrow(image);  // goes in unchanged
    std::vector<size_t> dims(a.ndim());
    for (size_t i = 0; i < a.ndim(); ++i)
        dims[i] = a.shape(i);
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    core::augment::to_uint8(x, n, scale, out.get());
    return uint8_array(std::move(out), dims);
}

/// The image as the pipeline takes it: 8-bit values, scaled from [0, 1] when its maximum is at
/// most 1, clipped to [0, 255] before every cast.
nb::object eight_bit_image(nb::handle image) {
    // Tries the kernels for plain, contiguous, non-empty uint8, float32 and float64 arrays;
    // everything else falls through to the same rules written in numpy operations.
    if (Py_TYPE(image.ptr()) == (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr()) {
        nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> a;
        if (nb::try_cast(image, a, false) && a.size() > 0) {
            std::optional<nb::object> done;
            if (a.dtype() == nb::dtype<uint8_t>())
                done = native_eight_bits<uint8_t>(image, a);
            else if (a.dtype() == nb::dtype<float>())
                done = native_eight_bits<float>(image, a);
            else if (a.dtype() == nb::dtype<double>())
                done = native_eight_bits<double>(image, a);
            if (done)
                return *done;
        }
    }
    nb::handle uint8 = kit::import_cached("numpy", "uint8");
    // An empty image gets here as well, and numpy's `max` raises ValueError for it. A NaN maximum
    // fails the `<= 1` test below, so that image is clipped without scaling.
    nb::object top = image.attr("max")();
    // Clipping comes before the cast because an 8-bit cast does not saturate. 0.5 becomes 127.5
    // and is cut to 127, and -0.2 becomes -51 and is clipped to 0.
    if (kit::check(PyObject_RichCompareBool(top.ptr(), nb::float_(1.0).ptr(), Py_LE)))
        return (image * nb::int_(255)).attr("clip")(0, 255).attr("astype")(uint8);
    if (!kit::check(
            PyObject_RichCompareBool(LUMENOR_GET(image, "dtype").ptr(), uint8.ptr(), Py_EQ)))
        return image.attr("clip")(0, 255).attr("astype")(uint8);
    return nb::borrow(image);
}

// Sends each item along the first axis through the pipeline and stacks the results. While all
// results are 8-bit, contiguous and of one shape they are converted in a single pass; otherwise
// they are converted one by one and stacked by numpy.
nb::object classical_apply(nb::handle self, kit::Any<"data"> data) {
    if (!kit::truthy(LUMENOR_GET(self, "albumentations_available"))) {
        kit::logger().warning("Albumentations not available, returning original data");
        return data.object;
    }
    nb::object pipeline = LUMENOR_GET(self, "pipeline");
    // As in the branch above, the caller gets its own object back, neither copied nor converted to
    // float32.
    if (pipeline.is_none()) {
        kit::logger().warning("Pipeline not built, returning original data");
        return data.object;
    }
    nb::handle uint8 = kit::import_cached("numpy", "uint8");
    nb::list results;
    bool all_eight_bit = true;  // every result 8-bit, C-contiguous and of the first one's shape
    std::vector<size_t> shape;
    for (nb::handle image : data.object) {
        nb::object result = pipeline("image"_a = eight_bit_image(image))["image"];
        nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> a;
        // The order of the tests matters: `a` has a dtype to read only after the cast has
        // succeeded.
        bool eight_bit = Py_TYPE(result.ptr()) ==
                             (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr() &&
                         nb::try_cast(result, a, false) && a.dtype() == nb::dtype<uint8_t>();
        if (eight_bit && all_eight_bit) {
            std::vector<size_t> dims(a.ndim());
            for (size_t i = 0; i < a.ndim(); ++i)
                dims[i] = a.shape(i);
            // The first result sets the shape that all later ones are measured against.
            if (PyList_GET_SIZE(results.ptr()) == 0)
                shape = dims;
            else if (dims != shape)
                all_eight_bit = false;
        } else if (!eight_bit) {
            all_eight_bit = false;
            // A uint8 result that failed the test above, a strided one for example, is converted
            // here at once. Contiguous 8-bit results stay as they are in the list, even after
            // `all_eight_bit` has turned false, and are dealt with by the last loop.
            if (kit::check(PyObject_RichCompareBool(LUMENOR_GET(result, "dtype").ptr(), uint8.ptr(),
                                                    Py_EQ)))
                result = result.attr("astype")(kit::import_cached("numpy", "float32")) /
                         nb::float_(255.0);
        }
        results.append(result);
    }
    const size_t count = (size_t) PyList_GET_SIZE(results.ptr());
    // Without any image there is no shape to stack by, so numpy's empty array is returned.
    if (count == 0)
        return np().attr("array")(results);
    if (all_eight_bit) {
        // One pass from the 8-bit results into the stacked float32 batch.
        size_t per = 1;
        for (size_t d : shape)
            per *= d;
        // The batch shape is the image count followed by the image shape. Four results of (224,
        // 224, 3) have 150528 values each, giving (4, 224, 224, 3) with image i starting at offset
        // i * 150528.
        std::vector<size_t> dims{count};
        dims.insert(dims.end(), shape.begin(), shape.end());
        std::unique_ptr<float[]> out(new float[count * per > 0 ? count * per : 1]);
        for (size_t i = 0; i < count; ++i) {
            auto a = nb::cast<nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>>(results[i]);
            core::augment::uint8_to_unit(static_cast<const uint8_t *>(a.data()),
                                         (core::index_t) per, out.get() + i * per);
        }
        float *raw = out.release();
        nb::capsule owner(raw, [](void *p) noexcept { delete[] static_cast<float *>(p); });
        return nb::ndarray<nb::numpy, float>(raw, dims.size(), dims.data(), owner).cast();
    }
    // Converts the 8-bit results still waiting in a mixed list, so that no 0-255 values are
    // stacked beside [0, 1] ones. Dividing by a Python float keeps float32. Results of any other
    // dtype are stacked with the values the pipeline gave them.
    for (size_t i = 0; i < count; ++i) {
        nb::object r = results[i];
        if (kit::check(PyObject_RichCompareBool(LUMENOR_GET(r, "dtype").ptr(), uint8.ptr(), Py_EQ)))
            results[i] =
                r.attr("astype")(kit::import_cached("numpy", "float32")) / nb::float_(255.0);
    }
    return np().attr("array")(results);
}

// ---------------------------------------------------------------------------------------------
// HybridAugmentation, AugmentationPipeline, create_augmentation

nb::handle quantum_cls, classical_cls, hybrid_cls;

// Builds the two parts through the Python classes kept in `classical_cls` and `quantum_cls`, so
// their own constructors validate and fill in defaults.
void hybrid_init(nb::handle self, kit::List<"classical_transforms", kit::none> classical_transforms,
                 kit::Dict<"quantum_config", kit::none> quantum_config,
                 kit::Bool<"apply_classical_first", true> apply_classical_first,
                 kit::Float<"classical_probability", 0.5> classical_probability,
                 kit::Float<"quantum_probability", 0.5> quantum_probability) {
    LUMENOR_SET(self, "apply_classical_first", nb::bool_(apply_classical_first.value));
    // With None or an empty list there is no classical part at all: the two defaults of
    // ClassicalAugmentation are not used, and `classical_probability` has no effect.
    if (!classical_transforms.is_none() && PyList_GET_SIZE(classical_transforms.object.ptr()) > 0)
        LUMENOR_SET(self, "classical_aug",
                    classical_cls("transforms"_a = classical_transforms.object,
                                  "probability"_a = classical_probability.value));
    else
        LUMENOR_SET(self, "classical_aug", nb::none());
    nb::dict keywords;
    keywords["probability"] = nb::float_(quantum_probability.value);
    if (!quantum_config.is_none() && PyDict_GET_SIZE(quantum_config.object.ptr()) > 0)
        LUMENOR_SET(self, "quantum_aug",
                    kit::call_with_keywords(quantum_cls, keywords, quantum_config.object));
    else
        LUMENOR_SET(self, "quantum_aug",
                    nb::steal(kit::check(
                        PyObject_Call(quantum_cls.ptr(), nb::tuple().ptr(), keywords.ptr()))));
    kit::logger().info("Initialized HybridAugmentation: classical_first={}",
                       LUMENOR_GET(self, "apply_classical_first"));
}

// The lambda works on `current` by reference and is called at exactly one of two places, before or
// after the quantum part. If the classical part ran first and stacked its images as float32,
// `native_batch` refuses them and the quantum part works through numpy.
nb::object hybrid_apply(nb::handle self, kit::Any<"data"> data) {
    nb::object current = data.object;
    bool classical_first = kit::truthy(LUMENOR_GET(self, "apply_classical_first"));
    auto classical = [&] {
        nb::object part = LUMENOR_GET(self, "classical_aug");
        if (!part.is_none())
            current = part.attr("apply")(current);
    };
    if (classical_first)
        classical();
    current = LUMENOR_GET(self, "quantum_aug").attr("apply")(current);
    if (!classical_first)
        classical();
    return current;
}

void pipeline_init(nb::handle self, kit::List<"augmentations"> augmentations) {
    LUMENOR_SET(self, "augmentations", augmentations.object);
    kit::logger().info("Initialized AugmentationPipeline with {} augmentations",
                       nb::int_(PyList_GET_SIZE(augmentations.object.ptr())));
}

// Elements need nothing but an `apply` method taking the data, so pipelines can be nested. An
// empty list returns the input object itself.
nb::object pipeline_apply(nb::handle self, kit::Any<"data"> data) {
    nb::object current = data.object;
    for (nb::handle augmentation : LUMENOR_GET(self, "augmentations"))
        current = augmentation.attr("apply")(current);
    return current;
}

// Matches the type exactly, so "Quantum" raises ValueError. The remaining keywords go untouched to
// the chosen class, whose constructor decides which of them are valid.
nb::object create_augmentation(kit::Str<"augmentation_type", "quantum"_fs> augmentation_type,
                               nb::kwargs kwargs) {
    nb::handle chosen;
    if (equals(augmentation_type.object, "quantum"))
        chosen = quantum_cls;
    else if (equals(augmentation_type.object, "classical"))
        chosen = classical_cls;
    else if (equals(augmentation_type.object, "hybrid"))
        chosen = hybrid_cls;
    else
        kit::raise_value_error("Unsupported augmentation type: " + augmentation_type.value() +
                               ". Use 'quantum', 'classical', or 'hybrid'");
    return nb::steal(kit::check(PyObject_Call(chosen.ptr(), nb::tuple().ptr(), kwargs.ptr())));
}

}  // namespace lumenor::data_augmentation

using namespace lumenor::data_augmentation;

LUMENOR_MODULE(m) {
    m.attr("np") = nb::module_::import_("numpy");

    nb::object quantum = kit::ClassBuilder(m, "QuantumAugmentation")
                             .doc("Seeded perturbations of a batch of state-like vectors (one row "
                                  "per sample): a phase shift,\n"
                                  "Gaussian amplitude noise with renormalisation of 2-D rows, and "
                                  "a plane rotation of the first\n"
                                  "two columns, each run by `apply` with chance `probability`.")
                             .def("__init__", &quantum_init)
                             .def("apply", &quantum_apply, kit::plain,
                                  "A new array: the three transforms in order, each gated by one "
                                  "draw rng.rand() < probability.")
                             .def("_phase_shift", &phase_shift, kit::plain,
                                  "Complex data turned by exp(i·shift) per element; real data plus "
                                  "the shifts (floats).")
                             .def("_amplitude_noise", &amplitude_noise, kit::plain,
                                  "Gaussian noise on the real parts; the rows of a 2-D array "
                                  "renormalised (a zero row stays zero).")
                             .def("_random_rotation", &random_rotation, kit::plain,
                                  "Columns 0 and 1 of each row of a 2-D array turned by a random "
                                  "angle; other data unchanged.")
                             .finish();
    // `release` gives up the owning object without dropping its reference, so the class stays
    // alive for the global handle that `hybrid_init` and `create_augmentation` call.
    quantum_cls = quantum.release();
    // The index order here is the order in which `quantum_apply` runs and gates the transforms.
    // The entries are made from the finished class, so they have to follow `finish()`.
    own_transforms[0] = kit::OwnMethod(quantum_cls, "_phase_shift");
    own_transforms[1] = kit::OwnMethod(quantum_cls, "_amplitude_noise");
    own_transforms[2] = kit::OwnMethod(quantum_cls, "_random_rotation");

    // The package's reference table; the pipeline builder gives each transform the instance's
    // probability instead of these p values.
    nb::handle dict_type = (PyObject *) &PyDict_Type;
    nb::dict defaults;
    defaults["horizontal_flip"] = dict_type("p"_a = 0.5);
    defaults["vertical_flip"] = dict_type("p"_a = 0.3);
    defaults["rotate"] = dict_type("limit"_a = 15, "p"_a = 0.5);
    defaults["brightness"] = dict_type("limit"_a = 0.2, "p"_a = 0.5);
    defaults["contrast"] = dict_type("limit"_a = 0.2, "p"_a = 0.5);
    defaults["gaussian_noise"] = dict_type("var_limit"_a = nb::make_tuple(10, 50), "p"_a = 0.3);
    defaults["blur"] = dict_type("blur_limit"_a = 3, "p"_a = 0.3);
    classical_cls =
        kit::ClassBuilder(m, "ClassicalAugmentation")
            .doc("Albumentations image transforms composed once, run over a batch of images (8-bit "
                 "in,\n"
                 "float32 in [0, 1] out). Without Albumentations the data pass through unchanged.")
            .attr("DEFAULT_TRANSFORMS", defaults)
            .def("__init__", &classical_init)
            .def("_build_pipeline", &build_pipeline, kit::plain,
                 "Composes the transforms named by albumentations_config, or else by transforms.")
            .def("apply", &classical_apply, kit::plain,
                 "Every image through the pipeline, stacked.")
            .finish()
            .release();

    hybrid_cls = kit::ClassBuilder(m, "HybridAugmentation")
                     .doc("A ClassicalAugmentation (when classical transforms are given) and a "
                          "QuantumAugmentation,\n"
                          "applied one after the other.")
                     .def("__init__", &hybrid_init)
                     .def("apply", &hybrid_apply, kit::plain, "Both parts in the chosen order.")
                     .finish()
                     .release();

    // No handle is kept for this class, since the C++ code here never constructs it. `__call__`
    // looks up `apply` on the instance, so a subclass that overrides `apply` changes both.
    kit::ClassBuilder(m, "AugmentationPipeline")
        .doc("A chain of augmentation objects, each applied to the result of the one before.")
        .def("__init__", &pipeline_init)
        .def("apply", &pipeline_apply, kit::plain,
             "The data after every element's apply, in list order.")
        .def(
            "__call__",
            [](nb::handle self, kit::Any<"data"> data) { return self.attr("apply")(data.object); },
            kit::plain, "The same as apply.")
        .finish();

    kit::def(m, "create_augmentation", &create_augmentation, kit::plain,
             "A QuantumAugmentation, ClassicalAugmentation or HybridAugmentation ('quantum', "
             "'classical',\n"
             "'hybrid') built from the keyword settings.");
}
