// cub::BlockReduce for kernel twins on the CPU stand-in, BLOCK_REDUCE_WARP_REDUCTIONS only.
//
// Combines in the order of CUB 2.7.0 (warp/specializations/warp_reduce_shfl.cuh and
// block/specializations/block_reduce_warp_reductions.cuh): within each warp a shuffle tree with
// offsets 1, 2, 4, 8, 16, the lane's own value on the left; lane 0 of each warp stores its total;
// one barrier; thread 0 folds the warp totals 1, 2, ... into warp 0's total from the left.
#ifndef STANDIN_CUB_BLOCK_REDUCE_CUH
#define STANDIN_CUB_BLOCK_REDUCE_CUH

namespace cub {

enum BlockReduceAlgorithm {
  BLOCK_REDUCE_RAKING_COMMUTATIVE_ONLY,
  BLOCK_REDUCE_RAKING,
  BLOCK_REDUCE_WARP_REDUCTIONS,
};

template <class T, int BLOCK_DIM_X, BlockReduceAlgorithm ALGORITHM = BLOCK_REDUCE_WARP_REDUCTIONS,
          int BLOCK_DIM_Y = 1, int BLOCK_DIM_Z = 1>
class BlockReduce {
  static_assert(ALGORITHM == BLOCK_REDUCE_WARP_REDUCTIONS, "stand-in implements warp reductions only");
  static_assert(BLOCK_DIM_Y == 1 && BLOCK_DIM_Z == 1 && BLOCK_DIM_X % 32 == 0, "full warps only");
  static constexpr int WARPS = BLOCK_DIM_X / 32;

 public:
  struct TempStorage {
    T warp_aggregates[WARPS];
  };

  explicit BlockReduce(TempStorage& storage) : storage_(storage) {}

  // The block's total, valid in thread 0 only.
  template <class ReductionOp>
  T Reduce(T input, ReductionOp reduction_op) {
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int warp = static_cast<int>(threadIdx.x / 32);
    T value = input;
    for (int offset = 1; offset < 32; offset *= 2) {
      const T other = __shfl_down_sync(0xffffffffu, value, offset);
      if (lane + offset <= 31) value = reduction_op(value, other);
    }
    if (lane == 0) storage_.warp_aggregates[warp] = value;
    __syncthreads();
    if (threadIdx.x == 0) {
      for (int w = 1; w < WARPS; ++w) value = reduction_op(value, storage_.warp_aggregates[w]);
    }
    return value;
  }

 private:
  TempStorage& storage_;
};

}  // namespace cub

#endif
