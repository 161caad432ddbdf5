function name = literal_name(name)
%LITERAL_NAME  A file name that the host's file functions take as it is.
%   NAME = LITERAL_NAME(NAME) puts './' before a name that starts with '~', which
%   Octave's fopen, rename and exist would read as a home folder ('~/x.txt',
%   '~user/x.txt'); every other name is returned as it is.
if ~isempty(name) && name(1) == '~'
  name = ['./' name];
end
end
