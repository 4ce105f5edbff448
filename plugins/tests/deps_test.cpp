// Proves the two heavy engines build and compute: a Q8_0 matrix-vector product
// on ggml's CPU backend, and a tiny MatMul + Add model on ONNX Runtime.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "vx/testing/test_home.h"

TEST(Ggml, Q8MatrixTimesVectorMatchesFloatReference) {
    constexpr int K = 64, N = 8;  // K must be a multiple of the Q8_0 block (32)
    std::vector<float> w(K * N), x(K);
    for (int i = 0; i < K * N; ++i) w[i] = std::sin(0.37f * i) * 0.8f;
    for (int i = 0; i < K; ++i) x[i] = std::cos(0.11f * i);

    ggml_init_params params{64 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, K, N);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), wq->data, 0, N, K, nullptr);
    ggml_tensor* xv = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
    std::copy(x.begin(), x.end(), static_cast<float*>(xv->data));
    ggml_tensor* y = ggml_mul_mat(ctx, wq, xv);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);

    ASSERT_EQ(y->ne[0], N);
    const float* out = static_cast<const float*>(y->data);
    for (int n = 0; n < N; ++n) {
        double ref = 0;
        for (int k = 0; k < K; ++k) ref += double(w[n * K + k]) * x[k];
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
    Ort::Value input = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), 2);
    const char* in_names[] = {"x"};
    const char* out_names[] = {"y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const float* y = outputs[0].GetTensorData<float>();
    // [1,2] @ [[1,2,3],[4,5,6]] + [0.5,-1,2] = [9.5, 11, 17]
    EXPECT_FLOAT_EQ(y[0], 9.5f);
    EXPECT_FLOAT_EQ(y[1], 11.0f);
    EXPECT_FLOAT_EQ(y[2], 17.0f);
}
