// Proves the two heavy engines build and compute: ggml's CPU backend loads the
// variant that scores best on this CPU and computes a Q8_0 matrix-vector
// product, and ONNX Runtime runs a tiny MatMul + Add model.
#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

#include "vx/tensor/cpu.h"
#include "vx/testing/test_home.h"

// Every variant beside libggml is scored on this CPU; the loaded one scores
// highest, and the baseline is among those that run anywhere.
TEST(Ggml, TheBestCpuVariantOfTheFolderIsLoaded) {
    // Both Ggml tests ask the same function for the backend, so the variant checked here is the
    // one expected to run the matrix test below.
    auto cpu = vx::tensor::cpu_backend();
    ASSERT_TRUE(cpu) << cpu.error();
    const std::filesystem::path dir = vx::tensor::cpu_variant_dir();
    EXPECT_EQ((*cpu)->module.parent_path(), dir);
    EXPECT_EQ((*cpu)->module.filename(), "libggml-cpu-" + (*cpu)->variant + ".so");
    std::map<std::string, int> scores;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("libggml-cpu-") || entry.path().extension() != ".so") continue;
        // RTLD_NOW resolves all function symbols during the load, so an unresolved one fails here
        // under the file's name. RTLD_LOCAL keeps the symbols of one variant from serving the
        // next.
        void* handle = ::dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle) << name << ": " << ::dlerror();
        auto score = reinterpret_cast<int (*)()>(::dlsym(handle, "ggml_backend_score"));
        ASSERT_TRUE(score) << name;
        // The prefix has 12 characters and ".so" has 3, hence 15. "libggml-cpu-x64.so" has 18, so
        // substr(12, 3) gives "x64".
        scores[name.substr(12, name.size() - 15)] = score();
    }
    // This check comes before the subscript below, because operator[] on a map would insert a
    // missing name with score 0.
    ASSERT_TRUE(scores.contains("x64")) << "no baseline variant in " << dir;
    EXPECT_GT(scores["x64"], 0);
    int best = 0;
    for (const auto& [name, score] : scores) best = std::max(best, score);
    // Scores are compared, not names, so either of two variants that tie for the highest score
    // passes.
    EXPECT_EQ(scores[(*cpu)->variant], best) << "loaded " << (*cpu)->variant;
}

TEST(Ggml, Q8MatrixTimesVectorMatchesFloatReference) {
    constexpr int K = 64, N = 8;  // K must be a multiple of the Q8_0 block (32)
    std::vector<float> w(K * N), x(K);
    for (int i = 0; i < K * N; ++i) w[i] = std::sin(0.37f * i) * 0.8f;
    for (int i = 0; i < K; ++i) x[i] = std::cos(0.11f * i);

    // A 64 MiB arena with no_alloc false: tensor data lives inside the context, which lets the
    // test write straight into wq->data and xv->data.
    ggml_init_params params{64 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, N);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), wq->data, 0, N, K, nullptr);
    ggml_tensor* xv = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
    std::copy(x.begin(), x.end(), static_cast<float*>(xv->data));
    // This only records the operation; y holds no result until the graph is computed below.
    ggml_tensor* y = ggml_mul_mat(ctx, wq, xv);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    auto backend = vx::tensor::cpu_backend();
    ASSERT_TRUE(backend) << backend.error();
    ggml_backend_t cpu = ggml_backend_dev_init((*backend)->device, nullptr);
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);

    ASSERT_EQ(y->ne[0], N);
    const float* out = static_cast<const float*>(y->data);
    for (int n = 0; n < N; ++n) {
        double ref = 0;
        // The reference uses the unquantized weights, summed in double.
        for (int k = 0; k < K; ++k) ref += double(w[n * K + k]) * x[k];
        // The 1% part scales with the result and the fixed 0.02 covers rows near zero: a reference
        // of 5 allows an error of 0.07.
        EXPECT_NEAR(out[n], ref, 0.02 + 0.01 * std::fabs(ref)) << "row " << n;
    }
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(OnnxRuntime, TinyMatMulAddModel) {
    auto model = vx::testing::build_dir() / "plugins" / "tests" / "tiny_matmul_add.onnx";
    ASSERT_TRUE(std::filesystem::exists(model)) << model;
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "deps-test");
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    Ort::Session session(env, model.c_str(), opts);

    std::vector<float> x{1.0f, 2.0f};
    std::vector<int64_t> shape{1, 2};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor wraps the buffer of x without copying it, so x must outlive the Run call.
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), 2);
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    // [1,2] @ [[1,2,3],[4,5,6]] + [0.5,-1,2] = [9.5, 11, 17]
    EXPECT_FLOAT_EQ(y[0], 9.5f);
    // Second column: 1*2 + 2*5 - 1 = 11.
    EXPECT_FLOAT_EQ(y[1], 11.0f);
    EXPECT_FLOAT_EQ(y[2], 17.0f);
}
