function C = draw_text(C, text, x, y, scale, color)
%DRAW_TEXT  Write a line of text into an RGB uint8 image, in a 5 x 7 pixel font.
%   C = DRAW_TEXT(C, TEXT, X, Y, SCALE, COLOR) writes the characters of TEXT
%   with the upper-left corner of the first at column X and row Y (1-based),
%   each glyph 5 x 7 pixels in a cell of 6 x 9, every pixel SCALE x SCALE
%   pixels of C (SCALE a positive integer), in the RGB colour COLOR (0..255).
%   Characters outside printable ASCII are drawn as '?'; what falls outside C
%   is left out. TEXT_SIZE = [9 6] * SCALE .* [1 numel(TEXT)] is the size it
%   takes.
if isempty(text)
  return;
end
codes = double(text(:).');
codes(codes < 32 | codes > 126) = double('?');
glyphs = font();
% the text as a 7 x (6 * numel(TEXT)) mask, then scaled
mask = false(7, 6 * numel(codes));
for k = 1:numel(codes)
  rows = glyphs(codes(k) - 31, :);
  for r = 1:7
    mask(r, 6 * (k - 1) + (1:5)) = bitand(rows(r), [16 8 4 2 1]) > 0;
  end
end
mask = kron(mask, true(scale));
[M, N, ~] = size(C);
[r, c] = find(mask);
r = r + y - 1;
c = c + x - 1;
in = r >= 1 & r <= M & c >= 1 & c <= N;
p = r(in) + M * (c(in) - 1);
for k = 1:3
  plane = C(:, :, k);
  plane(p) = color(k);
  C(:, :, k) = plane;
end
end

% One row per character, codes 32 (space) to 126 (~): the 7 rows of its glyph,
% top first, each a 5-bit mask whose bit 16 is the leftmost column.
function F = font()
F = [
   0  0  0  0  0  0  0   % space
   4  4  4  4  4  0  4   % !
  10 10  0  0  0  0  0   % "
  10 10 31 10 31 10 10   % #
   4 15 20 14  5 30  4   % $
  24 25  2  4  8 19  3   % %
  12 18 20  8 21 18 13   % &
   4  4  0  0  0  0  0   % '
   2  4  8  8  8  4  2   % (
   8  4  2  2  2  4  8   % )
   0  4 21 14 21  4  0   % *
   0  4  4 31  4  4  0   % +
   0  0  0  0 12  4  8   % ,
   0  0  0 31  0  0  0   % -
   0  0  0  0  0 12 12   % .
   0  1  2  4  8 16  0   % /
  14 17 19 21 25 17 14   % 0
   4 12  4  4  4  4 14   % 1
  14 17  1  2  4  8 31   % 2
  31  2  4  2  1 17 14   % 3
   2  6 10 18 31  2  2   % 4
  31 16 30  1  1 17 14   % 5
   6  8 16 30 17 17 14   % 6
  31  1  2  4  8  8  8   % 7
  14 17 17 14 17 17 14   % 8
  14 17 17 15  1  2 12   % 9
   0 12 12  0 12 12  0   % :
   0 12 12  0 12  4  8   % ;
   2  4  8 16  8  4  2   % <
   0  0 31  0 31  0  0   % =
   8  4  2  1  2  4  8   % >
  14 17  1  2  4  0  4   % ?
  14 17  1 13 21 21 14   % @
  14 17 17 31 17 17 17   % A
  30 17 17 30 17 17 30   % B
  14 17 16 16 16 17 14   % C
  28 18 17 17 17 18 28   % D
  31 16 16 30 16 16 31   % E
  31 16 16 30 16 16 16   % F
  14 17 16 23 17 17 15   % G
  17 17 17 31 17 17 17   % H
  14  4  4  4  4  4 14   % I
   7  2  2  2  2 18 12   % J
  17 18 20 24 20 18 17   % K
  16 16 16 16 16 16 31   % L
  17 27 21 21 17 17 17   % M
  17 17 25 21 19 17 17   % N
  14 17 17 17 17 17 14   % O
  30 17 17 30 16 16 16   % P
  14 17 17 17 21 18 13   % Q
  30 17 17 30 20 18 17   % R
  15 16 16 14  1  1 30   % S
  31  4  4  4  4  4  4   % T
  17 17 17 17 17 17 14   % U
  17 17 17 17 17 10  4   % V
  17 17 17 21 21 21 10   % W
  17 17 10  4 10 17 17   % X
  17 17 10  4  4  4  4   % Y
  31  1  2  4  8 16 31   % Z
  14  8  8  8  8  8 14   % [
   0 16  8  4  2  1  0   % \
  14  2  2  2  2  2 14   % ]
   4 10 17  0  0  0  0   % ^
   0  0  0  0  0  0 31   % _
   8  4  0  0  0  0  0   % `
   0  0 14  1 15 17 15   % a
  16 16 22 25 17 17 30   % b
   0  0 14 16 16 17 14   % c
   1  1 13 19 17 17 15   % d
   0  0 14 17 31 16 14   % e
   6  9  8 28  8  8  8   % f
   0 15 17 17 15  1 14   % g
  16 16 22 25 17 17 17   % h
   4  0 12  4  4  4 14   % i
   2  0  6  2  2 18 12   % j
  16 16 18 20 24 20 18   % k
  12  4  4  4  4  4 14   % l
   0  0 26 21 21 17 17   % m
   0  0 22 25 17 17 17   % n
   0  0 14 17 17 17 14   % o
   0  0 30 17 30 16 16   % p
   0  0 13 19 15  1  1   % q
   0  0 22 25 16 16 16   % r
   0  0 14 16 14  1 30   % s
   8  8 28  8  8  9  6   % t
   0  0 17 17 17 19 13   % u
   0  0 17 17 17 10  4   % v
   0  0 17 17 21 21 10   % w
   0  0 17 10  4 10 17   % x
   0  0 17 17 15  1 14   % y
   0  0 31  2  4  8 31   % z
   2  4  4  8  4  4  2   % {
   4  4  4  4  4  4  4   % |
   8  4  4  2  4  4  8   % }
   0  0  8 21  2  0  0   % ~
  ];
end
