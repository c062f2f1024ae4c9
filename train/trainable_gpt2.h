// GPT-2 as a trainable module. Its parameter names are the checkpoint's
// keys ("wte.weight", "h.0.attn.c_attn.weight", ...), so saving and loading
// are loops over named_parameters().
#pragma once

#include <torch/torch.h>

#include "gpt2_config.h"

namespace plumaris::train {

// A linear layer stored [in, out], as GPT-2 checkpoints store them.
struct Conv1DImpl : torch::nn::Module {
    Conv1DImpl(int64_t in, int64_t out);
    torch::Tensor forward(const torch::Tensor& x) { return torch::addmm(bias, x.reshape({-1, weight.size(0)}), weight).view(out_shape(x)); }
    std::vector<int64_t> out_shape(const torch::Tensor& x) const {
        auto s = x.sizes().vec();
        s.back() = weight.size(1);
        return s;
    }
    torch::Tensor weight, bias;
};
TORCH_MODULE(Conv1D);

struct AttentionImpl : torch::nn::Module {
    AttentionImpl(int64_t n_embd, int64_t n_head);
    torch::Tensor forward(const torch::Tensor& x);
    int64_t n_head;
    Conv1D c_attn{nullptr}, c_proj{nullptr};
};
TORCH_MODULE(Attention);

struct MLPImpl : torch::nn::Module {
    MLPImpl(int64_t n_embd, int64_t n_inner);
    torch::Tensor forward(const torch::Tensor& x) { return c_proj(torch::gelu(c_fc(x), "tanh")); }
    Conv1D c_fc{nullptr}, c_proj{nullptr};
};
TORCH_MODULE(MLP);

struct BlockImpl : torch::nn::Module {
    explicit BlockImpl(const GPT2Config& c);
    torch::Tensor forward(torch::Tensor x);
    torch::nn::LayerNorm ln_1{nullptr}, ln_2{nullptr};
    Attention attn{nullptr};
    MLP mlp{nullptr};
};
TORCH_MODULE(Block);

struct TrainableGPT2Impl : torch::nn::Module {
    explicit TrainableGPT2Impl(const GPT2Config& c);
    // idx: [B, T] -> logits [B, T, V]; the head is tied to wte.
    torch::Tensor forward(const torch::Tensor& idx);
    GPT2Config config;
    torch::nn::Embedding wte{nullptr}, wpe{nullptr};
    torch::nn::ModuleList h;
    torch::nn::LayerNorm ln_f{nullptr};
};
TORCH_MODULE(TrainableGPT2);

}  // namespace plumaris::train
